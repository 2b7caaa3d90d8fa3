#pragma once
// Serial ports: opening a controller's port as a Transport, the port
// interface that the transport is built on, and the list of ports that the
// computer offers.

#include "cnc/controller/transport.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cnc::controller {

struct SerialOptions {
    std::string path;  // a device path as the port list gives it ("/dev/ttyUSB0")
    std::uint32_t baud_rate = 115200;
    bool rtscts = false;           // hardware (RTS/CTS) flow control
    std::optional<bool> dtr;       // DTR level after opening; absent: as the port opens
    std::optional<bool> rts;       // RTS level after opening; absent: left alone
};

// One open handle to a serial device. The platform's ports implement it;
// tests put their own port behind the transport through it.
class SerialPort {
public:
    virtual ~SerialPort() = default;
    virtual io::IoResult<void> write_data_terminal_ready(bool level) = 0;
    virtual io::IoResult<void> write_request_to_send(bool level) = 0;
    // Bytes received and waiting in the input queue.
    virtual io::IoResult<std::size_t> bytes_to_read() = 0;
    virtual io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    virtual io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
    // Waits until everything written has left the port, but at most about
    // 100 ms (TimedOut: the rest is still queued and goes out on its own).
    virtual io::IoResult<void> flush() = 0;
    // A second handle to the same device.
    virtual io::IoResult<std::unique_ptr<SerialPort>> try_clone() = 0;
};

// The reading half of a split serial transport.
class SerialReader final : public io::ByteReader {
public:
    explicit SerialReader(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
    SerialPort& port() { return *port_; }

private:
    std::unique_ptr<SerialPort> port_;
};

// The writing half of a split serial transport: writes go straight to the port.
class SerialWriter final : public io::ByteWriter {
public:
    explicit SerialWriter(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}
    io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override;
    io::IoResult<void> flush() override;

private:
    std::unique_ptr<SerialPort> port_;
};

// Waits at most about 100 ms for received bytes, looking at the input queue
// when the port signals them and at least every 2 ms; waiting bytes return
// at once. Fails with IoErrorKind::TimedOut (no message) when none come.
io::IoResult<std::size_t> serial_read_with_deadline(SerialReader& reader, std::span<std::uint8_t> buffer);

// Opens the device at options.path: 8 data bits, no parity, 1 stop bit, the
// given baud rate (non-standard rates such as 250000 included), RTS/CTS flow
// control when asked, DTR at open when given. Only a terminal device is
// opened; any other path (a regular file, a FIFO, /dev/null) is refused and
// nothing is ever created. Whether a character device is a terminal is read
// from the kernel's table of terminal drivers before it is opened; the
// system's own terminals (/dev/tty, /dev/console, /dev/ptmx) are refused.
io::IoResult<std::unique_ptr<SerialPort>> open_serial_port(const SerialOptions& options);

using SerialPause = std::function<void(std::chrono::milliseconds)>;

// Wraps an open port as a transport, first driving DTR and then RTS to the
// levels that the options give (with 100 ms pauses before and after) when
// either is given. `pause` is the sleep between the steps.
io::IoResult<std::unique_ptr<Transport>> serial_transport_from_port(std::unique_ptr<SerialPort> port,
                                                                    const SerialOptions& options,
                                                                    const SerialPause& pause = {});

// open_serial_port followed by serial_transport_from_port.
io::IoResult<std::unique_ptr<Transport>> open_serial_transport(const SerialOptions& options);

enum class SerialPortKind { Usb, Pci, Bluetooth, Other };

// A port as the platform describes it.
struct PlatformPort {
    std::string name;
    SerialPortKind kind = SerialPortKind::Other;
    std::optional<std::string> usb_manufacturer;
};

struct ListedPort {
    std::string name;
    std::optional<std::string> manufacturer;  // USB ports only, when the device reports one
    bool bluetooth = false;

    friend bool operator==(const ListedPort&, const ListedPort&) = default;
};

// Maps the platform's ports to list entries in the platform's order; nothing
// is removed, merged or sorted.
std::vector<ListedPort> listed_ports(const std::vector<PlatformPort>& ports);

io::IoResult<std::vector<ListedPort>> list_serial_ports();

}  // namespace cnc::controller
