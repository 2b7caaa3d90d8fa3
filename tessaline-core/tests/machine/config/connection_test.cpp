/*
 * Checks how the options for opening a port are settled, and how the last connection and the
 * recent network machines are kept in the configuration. Each option comes from the request if
 * usable there, then from the remembered connection if it is for the same port, and else from the
 * defaults. The remember and forget functions change the store's copy in memory and then write the
 * file, so the tests look at both. A failed write does not undo the change in memory.
 */
#include "machine/config/connection.hpp"

#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessaline::machine {
namespace {

using testing::parse_json;

// Every option differs from its default, so a result shows whether it came from this connection or
// from the defaults.
const RememberedConnection kCom3{"COM3", {"grblHAL", 250000, true, parse_json(R"({"dtr":false})")}};

// Options are settled one by one, so an unusable baudrate does not discard the rest of the
// request. For controllerType, an empty text, 0 and false fall back, while other values are turned
// into text.
TEST(ConnectionOptions, ResolveFromTheRequestTheSamePortsConnectionAndTheDefaults) {
    struct Case {
        const char* name;
        const char* port;
        // A baudrate may be a number or a numeric text and loses its fraction: 9600.7 gives 9600.
        // Zero and values above 4294967295, the largest 32-bit number, fall back. For rtscts only
        // a missing or null value falls back; otherwise 0 and the empty text mean false, and "no"
        // or an empty list mean true.
        const char* options;
        // True offers kCom3 as the remembered connection; it still counts only when the port is
        // COM3.
        bool with_fallback;
        PortOpenOptions expected;
    } cases[] = {
        {"empty options take the remembered ones", "COM3", "{}", true, kCom3.options},
        {"another port takes the defaults", "COM4", "{}", true, {"Grbl", 115200, false, std::nullopt}},
        {"the port must match byte for byte", "com3", "{}", true, {"Grbl", 115200, false, std::nullopt}},
        {"options that are not an object count as empty", "COM3", "[1]", true, kCom3.options},
        {"a baudrate text", "COM4", R"({"baudrate":"9600"})", false, {"Grbl", 9600, false, std::nullopt}},
        {"a fractional baudrate is cut", "COM4", R"({"baudrate":9600.7})", false, {"Grbl", 9600, false, std::nullopt}},
        {"a baudrate of 0 falls back", "COM3", R"({"baudrate":0})", true, kCom3.options},
        {"a baudrate of 0 without fallback", "COM4", R"({"baudrate":0})", false, {"Grbl", 115200, false, std::nullopt}},
        {"a baudrate past 32 bits", "COM4", R"({"baudrate":5000000000})", false, {"Grbl", 115200, false, std::nullopt}},
        {"the largest baudrate", "COM4", R"({"baudrate":4294967295})", false, {"Grbl", 4294967295u, false, std::nullopt}},
        {"an empty controllerType falls back", "COM3", R"({"controllerType":""})", true, kCom3.options},
        {"a controllerType of 0 falls back", "COM4", R"({"controllerType":0})", false, {"Grbl", 115200, false, std::nullopt}},
        {"a controllerType of false falls back", "COM4", R"({"controllerType":false})", false, {"Grbl", 115200, false, std::nullopt}},
        {"a numeric controllerType is its text", "COM4", R"({"controllerType":1})", false, {"1", 115200, false, std::nullopt}},
        {"a list controllerType is its JSON", "COM4", R"({"controllerType":[1, 2]})", false, {"[1,2]", 115200, false, std::nullopt}},
        {"rtscts as the text no", "COM4", R"({"rtscts":"no"})", false, {"Grbl", 115200, true, std::nullopt}},
        {"rtscts as the empty text", "COM3", R"({"rtscts":""})", true, {"grblHAL", 250000, false, kCom3.options.pin}},
        {"rtscts null takes the fallback's", "COM3", R"({"rtscts":null})", true, kCom3.options},
        {"rtscts null without fallback", "COM4", R"({"rtscts":null})", false, {"Grbl", 115200, false, std::nullopt}},
        {"rtscts 0", "COM3", R"({"rtscts":0})", true, {"grblHAL", 250000, false, kCom3.options.pin}},
        {"rtscts a list", "COM4", R"({"rtscts":[]})", false, {"Grbl", 115200, true, std::nullopt}},
        {"a pin replaces the fallback's", "COM3", R"({"pin":{"rts":true}})", true,
         {"grblHAL", 250000, true, parse_json(R"({"rts":true})")}},
        {"a null pin keeps the fallback's", "COM3", R"({"pin":null})", true, kCom3.options},
    };
    for (const auto& c : cases) {
        const auto fallback = c.with_fallback ? std::optional(kCom3) : std::nullopt;
        EXPECT_EQ(connection_to_json(c.port, parse_json(c.options), fallback), c.expected) << c.name;
    }
}

class RememberedConnections : public testing::ConfigFixture {
protected:
    MachineConfig with_network_machines(std::vector<std::string> names) {
        MachineConfig config;
        config.network_machines = std::move(names);
        return config;
    }
};

TEST_F(RememberedConnections, RememberingSavesAndUsesTheConnectionForTheSamePort) {
    auto& store = make_store();
    ASSERT_TRUE(remember_connection(store, kCom3.port, kCom3.options));
    EXPECT_EQ(remembered_connection(store), kCom3);
    EXPECT_EQ(saved_config().connection, kCom3);
    // The request replaces the baudrate alone; type, rtscts and pin come from the connection
    // remembered for COM3.
    EXPECT_EQ(open_options_from_config(store, "COM3", parse_json(R"({"baudrate":9600})")),
              (PortOpenOptions{"grblHAL", 9600, true, kCom3.options.pin}));
    // The remembered connection belongs to COM3, so COM4 gets plain defaults.
    EXPECT_EQ(open_options_from_config(store, "COM4", json::Value()), PortOpenOptions{});
}

TEST_F(RememberedConnections, NetworkMachinesKeepTheEightMostRecent) {
    const std::vector<std::string> eight = {"tcp://1", "tcp://2", "tcp://10.0.0.5:23", "tcp://4",
                                            "tcp://5", "tcp://6", "tcp://7",           "tcp://8"};
    struct Case {
        const char* name;
        std::vector<std::string> before;
        const char* port;
        std::vector<std::string> after;
    } cases[] = {
        {"a listed one moves to the front", eight, "tcp://10.0.0.5:23",
         {"tcp://10.0.0.5:23", "tcp://1", "tcp://2", "tcp://4", "tcp://5", "tcp://6", "tcp://7", "tcp://8"}},
        {"a new one pushes the last out", eight, "tcp://9",
         {"tcp://9", "tcp://1", "tcp://2", "tcp://10.0.0.5:23", "tcp://4", "tcp://5", "tcp://6", "tcp://7"}},
        {"the prefix alone is no machine", {"tcp://1"}, "tcp://", {"tcp://1"}},
        {"the prefix in capitals is no machine", {"tcp://1"}, "TCP://host:23", {"tcp://1"}},
        {"a serial port is no machine", {"tcp://1"}, "/dev/ttyUSB0", {"tcp://1"}},
        {"the simulator is no machine", {}, "simulator", {}},
    };
    for (const auto& c : cases) {
        // Each case gets a new store, so the list starts from `before` and not from the result of
        // the previous case.
        auto& store = make_store(with_network_machines(c.before));
        ASSERT_TRUE(remember_connection(store, c.port, PortOpenOptions{})) << c.name;
        EXPECT_EQ(network_machines_copy(store), c.after) << c.name;
        EXPECT_EQ(saved_config().network_machines, c.after) << c.name;
        // The port is remembered as the connection even when it is not entered in the list of
        // network machines.
        EXPECT_EQ(remembered_connection(store)->port, c.port) << c.name;
    }
}

TEST_F(RememberedConnections, ClosingAnotherPortChangesAndWritesNothing) {
    MachineConfig config;
    config.connection = kCom3;
    auto& store = make_store(config);
    ASSERT_TRUE(forget_connection_on_close(store, "COM4"));
    // Making the store writes nothing, so a missing file shows that closing an unrelated port
    // saved nothing.
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(remembered_connection(store), kCom3);

    // Closing the remembered port drops the connection and saves that.
    ASSERT_TRUE(forget_connection_on_close(store, "COM3"));
    EXPECT_FALSE(remembered_connection(store));
    EXPECT_FALSE(saved_config().connection);
}

TEST_F(RememberedConnections, ForgettingAMachineAlwaysSaves) {
    MachineConfig config;
    config.connection = kCom3;
    // The machine is listed twice to show that forgetting removes each occurrence and keeps the
    // order of the others.
    config.network_machines = {"tcp://a", "tcp://b", "tcp://a", "tcp://c"};
    auto& store = make_store(config);

    ASSERT_TRUE(forget_connection(store, "tcp://a"));
    EXPECT_EQ(network_machines_copy(store), (std::vector<std::string>{"tcp://b", "tcp://c"}));
    // The connection stays, because its port is COM3 and not the forgotten machine.
    EXPECT_EQ(remembered_connection(store), kCom3);
    EXPECT_EQ(saved_config().network_machines, (std::vector<std::string>{"tcp://b", "tcp://c"}));

    // With the file gone, its return proves that a save took place although no entry matched.
    // Closing a port behaves differently and writes only on a match.
    std::filesystem::remove(file());
    ASSERT_TRUE(forget_connection(store, "tcp://nowhere"));
    EXPECT_TRUE(file_exists());

    // The same call also drops the remembered connection when its port is the one given.
    ASSERT_TRUE(forget_connection(store, "COM3"));
    EXPECT_FALSE(remembered_connection(store));
}

TEST_F(RememberedConnections, AFailedSaveIsReturnedAndTheChangeStaysInMemory) {
    auto& store = make_store();
    break_saves();
    auto saved = remember_connection(store, "tcp://host:23", PortOpenOptions{});
    ASSERT_FALSE(saved);
    // The new connection remains usable for this run although it could not be written.
    EXPECT_EQ(remembered_connection(store)->port, "tcp://host:23");
    EXPECT_FALSE(file_exists());
}

TEST_F(RememberedConnections, ConcurrentHoldersEachSeeAWholeOperation) {
    auto& store = make_store();
    std::vector<std::jthread> threads;
    // Four threads remember 25 ports each, 100 different names in all, so the list overflows its
    // limit many times while others read it.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string port = "tcp://host" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(remember_connection(store, port, PortOpenOptions{}));
                // The limit has to hold at every moment a reader can see, not just after the last
                // change.
                EXPECT_LE(network_machines_copy(store).size(), kMaxNetworkMachines);
                (void)remembered_connection(store);
            }
        });
    }
    // Destroying a std::jthread joins it, so the checks below run after the last change.
    threads.clear();
    const auto machines = network_machines_copy(store);
    EXPECT_EQ(machines.size(), kMaxNetworkMachines);
    // Each port goes to the front of the list and becomes the connection in one operation. If
    // these were two separate steps, another thread could come between them and the two would name
    // different ports.
    EXPECT_EQ(remembered_connection(store)->port, machines.front());
    // The file must hold the last change too, so saves may not overtake each other. The lock is
    // held for the whole comparison.
    EXPECT_EQ(saved_config(), store.lock().config());
}

}  // namespace
}  // namespace tessaline::machine
