#include "state/host_names.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {
namespace {

struct Case {
    const char* name;
    bool own;
};

void expect_names(const HostNames& names, const std::vector<Case>& cases) {
    for (const auto& [name, own] : cases) EXPECT_EQ(names.contains(name), own) << name;
}

TEST(HostNames, TheComputersNameItsLabelAndTheirLocalForms) {
    expect_names(HostNames("Shop-PC", "0.0.0.0", [] { return std::vector<std::string>{}; }),
                 {{"localhost", true},
                  {"LOCALHOST.", true},
                  {"shop-pc", true},
                  {"Shop-PC.", true},
                  {"shop-pc.local", true},
                  {"SHOP-PC.LOCAL.", true},
                  {"", false},
                  {".", false},
                  {"local", false},
                  {"shop-pc..", false},
                  {"shop-pc.local.evil.example", false},
                  {"shop-pc.evil.example", false},
                  {"evil-shop-pc.local", false},
                  {"localhost.evil.example", false},
                  {"0.0.0.0", false}});
}

TEST(HostNames, AFullyQualifiedComputerNameAndAListenName) {
    expect_names(HostNames("shop-pc.example.org.", "CNC.Workshop.example", [] { return std::vector<std::string>{}; }),
                 {{"shop-pc.example.org", true},
                  {"shop-pc.example.org.local", true},
                  {"shop-pc", true},
                  {"shop-pc.local", true},
                  {"cnc.workshop.example", true},
                  {"example.org", false},
                  {"workshop.example", false}});
    // a name that is only ever ".local" is the mDNS form itself
    expect_names(HostNames("desk.local", "::", [] { return std::vector<std::string>{}; }),
                 {{"desk.local", true}, {"desk", true}, {"desk.local.local", false}, {"::", false}});
}

TEST(HostNames, ThePublishedNameIsTheLatestOne) {
    HostNames names("shop-pc", "", [] { return std::vector<std::string>{}; });
    EXPECT_FALSE(names.contains("shop-pc-2.local"));
    names.set_published("Shop-PC-2.local.");
    EXPECT_TRUE(names.contains("shop-pc-2.local"));
    names.set_published("shop-pc-3.local");
    EXPECT_FALSE(names.contains("shop-pc-2.local"));
    EXPECT_TRUE(names.contains("SHOP-PC-3.local."));
}

TEST(HostNames, TheLabelUnderTheResolversSuffixesReadOnlyForTheLabel) {
    auto reads = std::make_shared<int>(0);
    HostNames names("shop-pc", "", [reads] {
        ++*reads;
        return std::vector<std::string>{"lan", "Fritz.Box"};
    });
    expect_names(names, {{"evil.lan", false}, {"lan", false}, {"evil.example", false}});
    EXPECT_EQ(*reads, 0) << "a name under another label reads the suffixes";
    expect_names(names, {{"shop-pc.lan", true},
                         {"SHOP-PC.fritz.box.", true},
                         {"shop-pc.evil.example", false},
                         {"shop-pc.lan.evil.example", false}});
    EXPECT_EQ(*reads, 1) << "the suffixes are kept for a while";
}

using boost::asio::ip::address;
using boost::asio::ip::make_address;

// A resolver the test controls: each name's addresses, and how often each
// was asked.
struct FakeResolver {
    std::map<std::string, std::vector<std::string>> answers;
    std::map<std::string, int> asked;
    std::vector<address> own;

    void attach(HostNames& names) {
        names.look_up_with(
            [this](const std::string& name) {
                ++asked[name];
                std::vector<address> found;
                for (const auto& text : answers[name]) found.push_back(make_address(text));
                return found;
            },
            [this] { return own; });
    }
};

TEST(HostNames, ANameCountsOnceItResolvesToThisComputerOnly) {
    FakeResolver resolver;
    resolver.own = {make_address("192.168.1.20"), make_address("fe80::1%1"), make_address("fd00::20")};
    resolver.answers = {
        {"vm.lan", {"192.168.1.20"}},
        {"both.lan", {"192.168.1.20", "fd00::20"}},
        {"mapped.lan", {"::ffff:192.168.1.20"}},
        {"linklocal.lan", {"fe80::1%7"}},
        {"rebind.example", {"192.168.1.20", "203.0.113.9"}},
        {"elsewhere.example", {"203.0.113.9"}},
        {"loopback.example", {"127.0.0.1"}},
        {"loopback6.example", {"::1"}},
        {"nothing.example", {}},
    };
    HostNames names("shop-pc", "", [] { return std::vector<std::string>{}; });
    resolver.attach(names);
    for (const auto& [name, own] : std::vector<Case>{
             {"vm.lan", true},
             {"both.lan", true},
             {"mapped.lan", true},
             {"linklocal.lan", true},
             {"rebind.example", false},
             {"elsewhere.example", false},
             {"loopback.example", false},
             {"loopback6.example", false},
             {"nothing.example", false},
         }) {
        EXPECT_FALSE(names.contains(name)) << name << " counts before it was asked";
        EXPECT_TRUE(names.wants_lookup(name)) << name;
        names.look_up(name);
        EXPECT_EQ(names.contains(name), own) << name;
        EXPECT_FALSE(names.wants_lookup(name)) << name << " is asked again while its answer is kept";
    }
    EXPECT_TRUE(names.contains("VM.LAN.")) << "letter case and the trailing dot aside";
    for (const auto& [name, times] : resolver.asked) EXPECT_EQ(times, 1) << name;
}

TEST(HostNames, OnlyWhatReadsAsADnsNameIsEverAsked) {
    FakeResolver resolver;
    HostNames names("shop-pc", "", [] { return std::vector<std::string>{}; });
    EXPECT_FALSE(names.wants_lookup("vm.lan")) << "lookups are off until they are given a resolver";
    resolver.attach(names);
    for (const char* name : {"", ".", "vm..lan", "-", "a b.lan", "evil\xff.lan", "127.1", "0x7f000001", "10.0.0.7",
                             "2130706433", "localhost", "shop-pc.local", "vm.lan/x"}) {
        EXPECT_FALSE(names.wants_lookup(name)) << name;
        names.look_up(name);
    }
    EXPECT_TRUE(resolver.asked.empty());
    EXPECT_TRUE(names.wants_lookup(std::string(63, 'a') + ".lan"));
    EXPECT_FALSE(names.wants_lookup(std::string(64, 'a') + ".lan"));
    EXPECT_TRUE(names.wants_lookup("my_vm.lan"));
}

TEST(HostNames, LookupsAtOnceAndNamesKeptAreBounded) {
    FakeResolver resolver;
    resolver.own = {make_address("192.168.1.20")};
    HostNames names("shop-pc", "", [] { return std::vector<std::string>{}; });
    resolver.attach(names);
    EXPECT_TRUE(names.begin_lookups(HostNames::kLookupsAtOnce - 1));
    EXPECT_FALSE(names.begin_lookups(2));
    EXPECT_TRUE(names.begin_lookups(1));
    EXPECT_FALSE(names.begin_lookups(1));
    names.end_lookups(HostNames::kLookupsAtOnce);
    EXPECT_TRUE(names.begin_lookups(HostNames::kLookupsAtOnce));
    names.end_lookups(HostNames::kLookupsAtOnce);

    resolver.answers["first.lan"] = {"192.168.1.20"};
    names.look_up("first.lan");
    for (std::size_t i = 0; i < HostNames::kLookedUpNames; ++i) names.look_up("n" + std::to_string(i) + ".example");
    EXPECT_FALSE(names.contains("first.lan")) << "the oldest answer makes room";
    EXPECT_TRUE(names.wants_lookup("first.lan"));
    EXPECT_FALSE(names.wants_lookup("n1.example"));
}

}  // namespace
}  // namespace tessaline
