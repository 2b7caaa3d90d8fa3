/*
 * Checks how a port name and its options lead to an opened port. serial_options_for turns the
 * options into serial settings, is_network_name and open_tcp_or_inner decide between a TCP
 * connection and the wrapped opener, and the serial and simulator providers are opened by name.
 * The TCP case connects to a real loopback socket, so it needs a working network stack but no
 * machine. The controller type check stands alone at the end.
 */
#include "machine/native/port_open.hpp"
#include "machine/native/port_provider.hpp"

#include <tessaline/json/reader.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;

// Builds options with hardware flow control on, which the test expects back as rtscts. The parsed
// pin is used without a check, so a row's pin text has to be valid JSON.
PortOpenOptions options_with_pin(std::optional<std::string> pin_json) {
    PortOpenOptions options{"Grbl", 115200, true, std::nullopt};
    if (pin_json) options.pin = *json::parse(*pin_json);
    return options;
}

// For dtr and rts an empty optional means the line is left unset, which is not the same as false,
// a level to be applied.
struct PinCase {
    const char* label;
    std::optional<std::string> pin;
    std::optional<bool> dtr;
    std::optional<bool> rts;
};

class SerialOptionsFor : public ::testing::TestWithParam<PinCase> {};

TEST_P(SerialOptionsFor, ReadsOnlyBooleanLines) {
    const auto& c = GetParam();
    auto serial = serial_options_for("/dev/ttyUSB0", options_with_pin(c.pin));
    EXPECT_EQ(serial.path, "/dev/ttyUSB0");
    EXPECT_EQ(serial.baud_rate, 115200u);
    EXPECT_TRUE(serial.rtscts);
    EXPECT_EQ(serial.dtr, c.dtr);
    EXPECT_EQ(serial.rts, c.rts);
}

// Only a JSON boolean under the exact lower-case key sets a line. The text "true", the number 1,
// the key "DTR" and a pin that is no object all leave both lines unset without an error.
INSTANTIATE_TEST_SUITE_P(Table, SerialOptionsFor,
                         ::testing::Values(PinCase{"NoPin", std::nullopt, std::nullopt, std::nullopt},
                                           PinCase{"NullPin", "null", std::nullopt, std::nullopt},
                                           PinCase{"DtrOnly", R"({"dtr":true})", true, std::nullopt},
                                           PinCase{"Both", R"({"dtr":false,"rts":true})", false, true},
                                           PinCase{"TextIsNoLevel", R"({"dtr":"true","rts":1})", std::nullopt,
                                                   std::nullopt},
                                           PinCase{"CapitalKeysAreOtherKeys", R"({"DTR":true})", std::nullopt,
                                                   std::nullopt},
                                           PinCase{"PinNotAnObject", "[true]", std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NetworkName, IsTheExactPrefixFollowedBySomething) {
    EXPECT_TRUE(is_network_name("tcp://127.0.0.1:23"));
    EXPECT_FALSE(is_network_name("tcp://"));
    EXPECT_FALSE(is_network_name("TCP://127.0.0.1:23"));
    EXPECT_FALSE(is_network_name("tcp:/127.0.0.1:23"));
    EXPECT_FALSE(is_network_name("/dev/ttyUSB0"));
}

// A listening loopback socket on a free port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // The port stays zero from the initialisation above, so bind picks a free one and
        // getsockname reads back which it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The socket address holds the port in network byte order, while the name built from it
        // needs the host's number.
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// Nothing accepts on the listener: the kernel completes the connection from the listen backlog, so
// connecting succeeds in a single thread.
TEST(OpenTcpOrInner, ANetworkNameConnectsAndOtherNamesGoToTheInnerOpener) {
    std::vector<std::string> inner_names;
    // Records each name it is asked for and then fails, which shows both that a name reached it
    // and that its error comes back.
    PortOpener inner = [&](std::string_view name, const PortOpenOptions&) -> OpenedPort {
        inner_names.emplace_back(name);
        return cnc::io::io_error(cnc::io::IoErrorKind::NotFound, "no such port");
    };
    Listener listener;
    auto opened = open_tcp_or_inner(inner, "tcp://127.0.0.1:" + std::to_string(listener.port), {});
    EXPECT_TRUE(opened);
    EXPECT_TRUE(inner_names.empty());

    // None of these is the exact lower-case prefix followed by something, so each goes to the
    // inner opener with its name unchanged, and the inner error message is passed on as it is.
    for (const char* name : {"tcp://", "TCP://127.0.0.1:1", "tcp:/127.0.0.1:1", "/dev/ttyUSB0"}) {
        auto refused = open_tcp_or_inner(inner, name, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "no such port");
    }
    EXPECT_EQ(inner_names, (std::vector<std::string>{"tcp://", "TCP://127.0.0.1:1", "tcp:/127.0.0.1:1", "/dev/ttyUSB0"}));
}

TEST(OpenTcpOrInner, AHostWithoutAPortFails) {
    PortOpener inner = [](std::string_view, const PortOpenOptions&) -> OpenedPort {
        return cnc::io::io_error(cnc::io::IoErrorKind::Other);
    };
    EXPECT_FALSE(open_tcp_or_inner(inner, "tcp://127.0.0.1", {}));
}

TEST(SerialProvider, TheSerialOpenerRefusesAFileThatIsNoTerminal) {
    auto provider = serial_port_provider();
    // The device exists and can be opened as a file, so a missing path cannot be what makes this
    // fail.
    auto opened = (*provider.open)("/dev/null", PortOpenOptions{"Grbl", 115200, false, std::nullopt});
    EXPECT_FALSE(opened);
}

TEST(SimulatorProvider, ListsAndOpensTheSimulator) {
    auto provider = simulator_port_provider(1.0);
    auto listed = (*provider.list)();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "simulator");
    EXPECT_TRUE((*provider.open)("simulator", {}));
    EXPECT_FALSE((*provider.open)("COM3", {}));
}

// The whole text is compared, not a prefix and without trimming: "grblHAL", "grb" and "grbl " with
// its trailing space are all refused.
TEST(ControllerType, OnlyGrblInAnyLetterCase) {
    for (const char* type : {"grbl", "Grbl", "GRBL", "gRbL"}) EXPECT_TRUE(is_grbl_controller_type(type)) << type;
    for (const char* type : {"", "grblHAL", "Marlin", "Smoothie", "grb", "grbl "}) {
        EXPECT_FALSE(is_grbl_controller_type(type)) << type;
    }
    EXPECT_EQ(unsupported_controller_text("Smoothie"), "Not supported controller: Smoothie");
}


}  // namespace
}  // namespace tessaline::machine
