#include "state/host_names.hpp"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace tessaline
