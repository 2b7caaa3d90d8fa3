#include "cnc/controller/serial.hpp"

#include "posix_io.hpp"

#include <asm/termbits.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <libserialport.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace cnc::controller {

using namespace std::chrono_literals;
using detail::errno_error;
using detail::UniqueFd;

namespace {

// How long a write waits for room in the port's output queue; the same bound
// as a read, so that a port held back by flow control never stalls its
// writer indefinitely.
constexpr int kWriteWaitMs = 100;

// A terminal device opened by path; its descriptor is non-blocking, shared
// with its clones.
class TerminalPort final : public SerialPort {
public:
    TerminalPort(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    io::IoResult<void> write_data_terminal_ready(bool level) override { return set_line(TIOCM_DTR, level, "DTR"); }
    io::IoResult<void> write_request_to_send(bool level) override { return set_line(TIOCM_RTS, level, "RTS"); }

    io::IoResult<std::size_t> bytes_to_read() override {
        int waiting = 0;
        if (::ioctl(fd_.get(), FIONREAD, &waiting) < 0)
            return errno_error(errno, "cannot count the bytes waiting on " + path_);
        if (waiting > 0) return static_cast<std::size_t>(waiting);
        // A device that went away (a pseudo-terminal whose other side closed,
        // a hung-up line) reports nothing waiting for ever; say it is gone.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return io::io_error(io::IoErrorKind::BrokenPipe, path_ + " was closed");
        return std::size_t{0};
    }

    // Waits at most `limit` for the device to signal received bytes (or a
    // hang-up); false when the time ran out.
    bool wait_readable(std::chrono::milliseconds limit) {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n < 0) return errno_error(errno, "cannot read from " + path_);
        return static_cast<std::size_t>(n);
    }

    io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) return 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
        for (;;) {
            ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error(errno, "cannot write to " + path_);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return io::io_error(io::IoErrorKind::TimedOut);
            pollfd p{fd_.get(), POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return errno_error(errno, "cannot write to " + path_);
        }
    }

    io::IoResult<void> flush() override {
        // Not tcdrain: it waits for ever while the device holds CTS, and the
        // writer must stay free to serve a stop. The output queue is watched
        // for as long as a write may wait instead.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
        for (;;) {
            int queued = 0;
            if (::ioctl(fd_.get(), TIOCOUTQ, &queued) < 0) return errno_error(errno, "cannot flush " + path_);
            if (queued <= 0) return {};
            if (std::chrono::steady_clock::now() >= deadline) return io::io_error(io::IoErrorKind::TimedOut);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    io::IoResult<std::unique_ptr<SerialPort>> try_clone() override {
        auto copy = fd_.duplicate();
        if (!copy) return std::unexpected(copy.error());
        return std::make_unique<TerminalPort>(std::move(*copy), path_);
    }

private:
    io::IoResult<void> set_line(int line, bool level, const char* name) {
        int bits = line;
        if (::ioctl(fd_.get(), level ? TIOCMBIS : TIOCMBIC, &bits) < 0)
            return errno_error(errno, std::string("cannot set ") + name + " on " + path_);
        return {};
    }

    UniqueFd fd_;
    std::string path_;
};

io::IoResult<void> configure_line(int fd, const SerialOptions& options) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) < 0) return errno_error(errno, "cannot read the settings of " + options.path);
    // A raw 8N1 channel: no line editing, no character translation, no
    // software flow control, modem status lines ignored.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC |
                     IMAXBEL);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    if (options.rtscts) tio.c_cflag |= CRTSCTS;
    // BOTHER takes the rate as a number, so rates such as 250000 work too.
    tio.c_ispeed = options.baud_rate;
    tio.c_ospeed = options.baud_rate;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) < 0) return errno_error(errno, "cannot configure " + options.path);
    return {};
}

std::unexpected<io::IoError> not_a_serial_port(const std::string& path, const char* why) {
    return io::io_error(io::IoErrorKind::InvalidInput, path + " is not a serial port (" + why + ")");
}

// What the kernel's table of terminal drivers says a device number is.
enum class TerminalKind {
    Unknown,      // the table cannot be read: only opening the device tells
    NotTerminal,  // no terminal driver owns the number
    System,       // the caller's own terminal, the console, the pty multiplexer
    Port,         // a serial line, a pseudo-terminal slave or another terminal
};

// Each line of /proc/tty/drivers: driver name, device node, major number,
// minor number or range ("64", "0-1048575"), type ("serial", "pty:slave",
// "system:/dev/tty" ...).
TerminalKind terminal_kind(dev_t device) {
    std::ifstream table("/proc/tty/drivers");
    std::string line;
    bool any = false;
    while (table && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, node, minors, type;
        unsigned int major_number = 0;
        if (!(fields >> name >> node >> major_number >> minors >> type)) continue;
        unsigned int first = 0, last = 0;
        const char* end = minors.data() + minors.size();
        auto [rest, error] = std::from_chars(minors.data(), end, first);
        if (error != std::errc{}) continue;
        last = first;
        if (rest != end && (*rest != '-' || std::from_chars(rest + 1, end, last).ptr != end)) continue;
        any = true;
        if (major(device) != major_number || minor(device) < first || minor(device) > last) continue;
        return type == "system" || type.starts_with("system:") ? TerminalKind::System : TerminalKind::Port;
    }
    return any ? TerminalKind::NotTerminal : TerminalKind::Unknown;
}

class SerialTransport final : public Transport {
public:
    explicit SerialTransport(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}

    io::IoResult<TransportHalves> split() && override {
        if (!port_) return io::io_error(io::IoErrorKind::Other, "the serial port is already split");
        auto clone = port_->try_clone();
        if (!clone) {
            port_.reset();
            return std::unexpected(clone.error());
        }
        TransportHalves halves;
        halves.reader = std::make_unique<SerialReader>(std::move(*clone));
        halves.writer = std::make_unique<SerialWriter>(std::move(port_));
        return halves;
    }

private:
    std::unique_ptr<SerialPort> port_;
};

io::IoError from_sp_return(sp_return code, const std::string& what) {
    switch (code) {
        case SP_ERR_ARG:
            return io::IoError{io::IoErrorKind::InvalidInput, what + ": invalid argument"};
        case SP_ERR_MEM:
            return io::IoError{io::IoErrorKind::Other, what + ": out of memory"};
        case SP_ERR_SUPP:
            return io::IoError{io::IoErrorKind::Other, what + ": not supported on this system"};
        case SP_ERR_FAIL: {
            int err = sp_last_error_code();
            char* message = sp_last_error_message();
            io::IoError error{detail::io_error_kind_from_errno(err), what + ": " + (message ? message : "failed")};
            if (message) sp_free_error_message(message);
            return error;
        }
        default:
            return io::IoError{io::IoErrorKind::Other, what};
    }
}

}  // namespace

io::IoResult<std::size_t> SerialReader::read(std::span<std::uint8_t> buffer) {
    return serial_read_with_deadline(*this, buffer);
}

io::IoResult<std::size_t> SerialWriter::write(std::span<const std::uint8_t> bytes) { return port_->write(bytes); }

io::IoResult<void> SerialWriter::flush() { return port_->flush(); }

io::IoResult<std::size_t> serial_read_with_deadline(SerialReader& reader, std::span<std::uint8_t> buffer) {
    const auto deadline = std::chrono::steady_clock::now() + 100ms;
    // A device of the platform signals its bytes: the "ok" that frees room
    // for the next program line is taken the moment it arrives, not up to
    // 2 ms later, which on a stream of short lines is the machine waiting.
    // Other ports (a test's) are only looked at.
    auto* terminal = dynamic_cast<TerminalPort*>(&reader.port());
    // Signalled without bytes (a line error, a hang-up the count does not
    // show yet): the next wait is a plain sleep, so the thread never spins
    // on a device that keeps signalling.
    bool signalled_empty = false;
    for (;;) {
        auto waiting = reader.port().bytes_to_read();
        if (!waiting) return std::unexpected(waiting.error());
        if (*waiting > 0) return reader.port().read(buffer.first(std::min(buffer.size(), *waiting)));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return io::io_error(io::IoErrorKind::TimedOut);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // A port that cannot signal is looked at again after 2 ms at the
        // latest; a terminal wakes the wait itself, so an idle line costs one
        // wake-up per read time-out rather than one each 2 ms.
        const auto step = std::min<std::chrono::milliseconds>(2ms, left);
        if (terminal && !signalled_empty) {
            signalled_empty = terminal->wait_readable(left);
        } else {
            std::this_thread::sleep_for(step);
            signalled_empty = false;
        }
    }
}

io::IoResult<std::unique_ptr<SerialPort>> open_serial_port(const SerialOptions& options) {
    const std::string& path = options.path;
    if (options.baud_rate == 0) return io::io_error(io::IoErrorKind::InvalidInput, "the baud rate must be above 0");

    // The name comes from an app: look before opening, so that nothing but a
    // character device is ever opened (and nothing is created).
    struct stat before{};
    if (::stat(path.c_str(), &before) < 0) return errno_error(errno, "cannot open " + path);
    if (!S_ISCHR(before.st_mode)) return not_a_serial_port(path, "not a character device");
    // Opening a device can act on it (a watchdog arms, a board resets), so
    // the device number alone must show a terminal before anything is opened.
    switch (terminal_kind(before.st_rdev)) {
        case TerminalKind::NotTerminal:
            return not_a_serial_port(path, "not a terminal device");
        case TerminalKind::System:
            return not_a_serial_port(path, "a system terminal device");
        case TerminalKind::Port:
        case TerminalKind::Unknown:
            break;
    }

    // O_NOCTTY: the port must never become the server's controlling terminal.
    // O_NONBLOCK: opening must not wait for a carrier; reads and writes poll.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno_error(errno, "cannot open " + path);

    // The path may have been replaced between the look and the open.
    struct stat after{};
    if (::fstat(fd.get(), &after) < 0) return errno_error(errno, "cannot open " + path);
    if (!S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev)
        return not_a_serial_port(path, "the device changed while it was opened");
    if (!::isatty(fd.get())) return not_a_serial_port(path, "not a terminal device");

    if (auto configured = configure_line(fd.get(), options); !configured) return std::unexpected(configured.error());

    auto port = std::make_unique<TerminalPort>(std::move(fd), path);
    if (options.dtr) {
        if (auto set = port->write_data_terminal_ready(*options.dtr); !set) return std::unexpected(set.error());
    }
    return port;
}

io::IoResult<std::unique_ptr<Transport>> serial_transport_from_port(std::unique_ptr<SerialPort> port,
                                                                    const SerialOptions& options,
                                                                    const SerialPause& pause) {
    auto wait = [&](std::chrono::milliseconds duration) {
        if (pause) pause(duration);
        else std::this_thread::sleep_for(duration);
    };
    if (options.dtr || options.rts) {
        // Boards that reset on DTR need the line to settle before and after.
        wait(100ms);
        if (options.dtr) {
            if (auto set = port->write_data_terminal_ready(*options.dtr); !set) return std::unexpected(set.error());
        }
        if (options.rts) {
            if (auto set = port->write_request_to_send(*options.rts); !set) return std::unexpected(set.error());
        }
        wait(100ms);
    }
    return std::make_unique<SerialTransport>(std::move(port));
}

io::IoResult<std::unique_ptr<Transport>> open_serial_transport(const SerialOptions& options) {
    auto port = open_serial_port(options);
    if (!port) return std::unexpected(port.error());
    return serial_transport_from_port(std::move(*port), options);
}

std::vector<ListedPort> listed_ports(const std::vector<PlatformPort>& ports) {
    std::vector<ListedPort> listed;
    listed.reserve(ports.size());
    for (const auto& port : ports) {
        const SerialPortKind kind = port.kind;
        listed.push_back(ListedPort{port.name, kind == SerialPortKind::Usb ? port.usb_manufacturer : std::nullopt,
                                    kind == SerialPortKind::Bluetooth});
    }
    return listed;
}

io::IoResult<std::vector<ListedPort>> list_serial_ports() {
    sp_port** list = nullptr;
    sp_return result = sp_list_ports(&list);
    if (result != SP_OK) return std::unexpected(from_sp_return(result, "cannot list the serial ports"));
    std::vector<PlatformPort> ports;
    for (sp_port** entry = list; entry && *entry; ++entry) {
        PlatformPort port;
        if (const char* name = sp_get_port_name(*entry)) port.name = name;
        switch (sp_get_port_transport(*entry)) {
            case SP_TRANSPORT_USB:
                port.kind = SerialPortKind::Usb;
                if (const char* maker = sp_get_port_usb_manufacturer(*entry)) port.usb_manufacturer = maker;
                break;
            case SP_TRANSPORT_BLUETOOTH:
                port.kind = SerialPortKind::Bluetooth;
                break;
            default:
                port.kind = SerialPortKind::Other;
                break;
        }
        ports.push_back(std::move(port));
    }
    sp_free_port_list(list);
    return listed_ports(ports);
}

}  // namespace cnc::controller
