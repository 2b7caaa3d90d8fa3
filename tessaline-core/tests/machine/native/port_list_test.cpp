/*
 * Checks the two steps that turn listed device names into the port list the apps read.
 * filter_port_list drops twin and virtual names but spares the open one, and port_info_list turns
 * entries, the open port, the remembered port and the known network names into JSON objects. The
 * filter cases run from one table, while the JSON cases mostly compare the whole written text, so
 * order and absent keys count too.
 */
#include "machine/native/port_list.hpp"

#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

namespace tessaline::machine {
namespace {

// Gives each name no manufacturer and no Bluetooth mark, so in the filter table only the name can
// decide what is kept.
std::vector<PortEntry> entries(std::initializer_list<const char*> names) {
    std::vector<PortEntry> list;
    for (const char* name : names) list.push_back(PortEntry{name, std::nullopt, false});
    return list;
}

// Keeps the list's order, so a comparison with the expected names checks their order as well as
// which ones remain.
std::vector<std::string> names_of(const std::vector<PortEntry>& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.name);
    return names;
}

// One row of the filter table: the names listed, the port that is open if there is one, and the
// names that must remain in their order.
struct FilterCase {
    const char* label;
    std::vector<PortEntry> listed;
    std::optional<std::string> open;
    std::vector<std::string> kept;
};

class FilterPortList : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterPortList, KeepsTheRightNames) {
    const auto& c = GetParam();
    // The view borrows the text of the test parameter, which outlives the call to the filter.
    std::optional<std::string_view> open;
    if (c.open) open = *c.open;
    EXPECT_EQ(names_of(filter_port_list(c.listed, open)), c.kept);
}

// The twin rows differ only in what is open: with nothing open the cu name wins, with the tty name
// open that one stays and its cu twin goes. In the wireless row the suffix "-WirelessiAP" is
// itself twelve bytes, so a name with nothing else after "/dev/cu." is dropped just like one with
// an "x" before it.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterPortList,
    ::testing::Values(
        FilterCase{"NamesWithoutADevicePrefixPass", entries({"COM3", "/dev/ttyUSB0", "/dev/ttyACM0"}), std::nullopt,
                   {"COM3", "/dev/ttyUSB0", "/dev/ttyACM0"}},
        FilterCase{"TheDialInTwinOfACallUpNameGoes", entries({"/dev/cu.usbserial-1", "/dev/tty.usbserial-1"}),
                   std::nullopt, {"/dev/cu.usbserial-1"}},
        FilterCase{"AnOpenDialInNameDropsItsCallUpTwin", entries({"/dev/cu.usbserial-1", "/dev/tty.usbserial-1"}),
                   "/dev/tty.usbserial-1", {"/dev/tty.usbserial-1"}},
        FilterCase{"ADialInNameWithoutTwinStays", entries({"/dev/tty.usbmodem7"}), std::nullopt,
                   {"/dev/tty.usbmodem7"}},
        FilterCase{"VirtualDevicesGo",
                   entries({"/dev/cu.Bluetooth-Incoming-Port", "/dev/tty.debug-console", "/dev/cu.wlan-debug",
                            "/dev/tty.Bluetooth-Modem", "/dev/cu.Bluetooth-PDA-Sync", "/dev/cu.Phone-WirelessiAP",
                            "/dev/cu.usbserial-2"}),
                   std::nullopt, {"/dev/cu.usbserial-2"}},
        FilterCase{"AVirtualDeviceThatIsOpenStays", entries({"/dev/tty.debug-console"}), "/dev/tty.debug-console",
                   {"/dev/tty.debug-console"}},
        FilterCase{"AWirelessSuffixNeedsTwelveBytes", entries({"/dev/cu.-WirelessiAP", "/dev/cu.x-WirelessiAP"}),
                   std::nullopt, {}},
        FilterCase{"ShortNamesPass", entries({"/dev/cu", "/dev/tty"}), std::nullopt, {"/dev/cu", "/dev/tty"}}),
    [](const auto& info) { return std::string(info.param.label); });

std::string list_text(const json::Array& list) { return json::write_value(json::Value(list)); }

TEST(PortInfoList, MarksTheOpenPortWithItsBaudRate) {
    auto list = port_info_list(entries({"COM3", "COM4"}), KnownPort{"COM4", 115200}, KnownPort{"COM4", 115200}, {});
    EXPECT_EQ(list_text(list),
              R"([{"bluetooth":false,"inuse":false,"manufacturer":null,"port":"COM3"},)"
              R"({"baudrate":115200,"bluetooth":false,"inuse":true,"manufacturer":null,"port":"COM4"}])");
}

// Only the remembered port gets a "baudrate" key, here 250000 although it is closed; for the other
// port the key is left out, not written as null.
TEST(PortInfoList, GivesTheRememberedBaudRateToAClosedRememberedPort) {
    std::vector<PortEntry> listed{{"/dev/ttyUSB0", "FTDI", false}, {"/dev/rfcomm0", std::nullopt, true}};
    auto list = port_info_list(listed, std::nullopt, KnownPort{"/dev/ttyUSB0", 250000}, {});
    EXPECT_EQ(list_text(list),
              R"([{"baudrate":250000,"bluetooth":false,"inuse":false,"manufacturer":"FTDI","port":"/dev/ttyUSB0"},)"
              R"({"bluetooth":true,"inuse":false,"manufacturer":null,"port":"/dev/rfcomm0"}])");
}

// The remembered b is already among the known names and keeps its place behind a, so it is not
// listed twice. The open c is new and goes in front. Network entries carry "network" and no baud
// rate, although both ports were given 115200.
TEST(PortInfoList, PutsTheOpenAndRememberedNetworkMachinesInFront) {
    auto list = port_info_list({}, KnownPort{"tcp://c:23", 115200}, KnownPort{"tcp://b:23", 115200},
                               {"tcp://a:23", "tcp://b:23"});
    EXPECT_EQ(list_text(list),
              R"([{"bluetooth":false,"inuse":true,"manufacturer":null,"network":true,"port":"tcp://c:23"},)"
              R"({"bluetooth":false,"inuse":false,"manufacturer":null,"network":true,"port":"tcp://a:23"},)"
              R"({"bluetooth":false,"inuse":false,"manufacturer":null,"network":true,"port":"tcp://b:23"}])");
}

TEST(PortInfoList, TheRememberedOneComesFirstWhenBothAreNew) {
    auto list = port_info_list({}, KnownPort{"tcp://open:23", 0}, KnownPort{"tcp://kept:23", 0}, {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].as_object().at("port").as_string(), "tcp://kept:23");
    EXPECT_EQ(list[1].as_object().at("port").as_string(), "tcp://open:23");
}

TEST(PortInfoList, TheBarePrefixIsNoNetworkMachine) {
    EXPECT_TRUE(port_info_list({}, std::nullopt, KnownPort{"tcp://", 115200}, {}).empty());
}

}  // namespace
}  // namespace tessaline::machine
