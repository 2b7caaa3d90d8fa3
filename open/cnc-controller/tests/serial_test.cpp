/*
 * Exercises the serial transport in two ways: against a real pseudo-terminal, where bytes, line
 * settings, time-outs and hang-ups pass through the kernel, and against a fake port that only logs
 * the calls made on it. The pseudo-terminal tests build options from the slave's path, open and
 * often split the transport, then read or write at the master end to see what came through. The
 * fake is handed to the transport or the reader directly, which makes the order of modem line
 * changes, pauses, clones and closes visible as a list of strings. Its log lives in the test and
 * has to outlive each port that writes to it. Files and links made for a test carry the process id
 * in their names, so that parallel runs keep apart.
 */
#include "cnc/controller/serial.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace cnc::controller {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;

// A pseudo-terminal pair: the test plays the controller on the master side,
// the transport opens the slave by its path.
class Pty {
public:
    Pty() {
        int slave = -1;
        char name[128] = {};
        // A constructor cannot use gtest's ASSERT macros, which need a function returning void, so
        // a failure here ends the whole run.
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) std::abort();
        // The transport opens the slave by path; the master alone keeps the pair.
        ::close(slave);
        // The pair shares one set of terminal attributes, and on Linux they can be set through the
        // master. Raw mode turns off echo and newline translation before the transport opens the
        // slave; otherwise bytes sent by the test could come back to the master as echo.
        termios raw{};
        ::tcgetattr(master_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master_, TCSANOW, &raw);
        path_ = name;
    }
    ~Pty() { close_master(); }
    const std::string& path() const { return path_; }
    // ASSERT_EQ returns from this function alone: a short write marks the test as failed, but the
    // calling test carries on with its next statement.
    void send(std::string_view bytes) const { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Reads what the transport wrote, waiting up to one second for `count` bytes.
    std::string receive(std::size_t count) const {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            char buffer[256];
            // Asks for no more than is still missing, so bytes beyond `count` stay queued for a
            // later call. With count 6 and 4 bytes already here, it asks for 2.
            ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0) got.append(buffer, n);
            else std::this_thread::sleep_for(1ms);
        }
        return got;
    }
    // May be called more than once: the descriptor becomes -1 after the first close, so the
    // destructor does not close a number that the process may have given to another file since.
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

SerialOptions options_for(const std::string& path, std::uint32_t baud = 115200) {
    SerialOptions options;
    options.path = path;
    options.baud_rate = baud;
    return options;
}

// Failures are recorded with EXPECT, since ASSERT does not compile in a function that returns a
// value. On failure both halves come back null, so a caller has to check the pointers before it
// uses them.
TransportHalves open_and_split(const SerialOptions& options) {
    auto transport = open_serial_transport(options);
    EXPECT_TRUE(transport) << (transport ? "" : transport.error().message);
    if (!transport) return {};
    auto halves = split(std::move(*transport));
    EXPECT_TRUE(halves);
    return halves ? std::move(*halves) : TransportHalves{};
}

TEST(SerialTransport, CarriesBytesBothWaysOverAPseudoTerminal) {
    Pty pty;
    // Each pass drops its halves at the end of the body and the next opens the same slave again,
    // which works because the master stays open. The second rate, 250000, has no termios B
    // constant on Linux, unlike 115200, and that pass also turns on hardware flow control.
    for (std::uint32_t baud : {115200u, 250000u}) {
        SCOPED_TRACE(baud);
        auto options = options_for(pty.path(), baud);
        options.rtscts = baud == 250000;
        auto [reader, writer] = open_and_split(options);
        ASSERT_TRUE(reader && writer);

        ASSERT_TRUE(writer->write_all(bytes_of("G0 X1\n")));
        ASSERT_TRUE(writer->flush());
        EXPECT_EQ(pty.receive(6), "G0 X1\n");

        pty.send("ok\r\n");
        std::uint8_t buffer[4];
        // The carriage return has to arrive unchanged: with input translation on, the four bytes
        // would read "ok\n\n".
        ASSERT_TRUE(reader->read_exact(buffer));
        EXPECT_EQ(std::string(buffer, buffer + 4), "ok\r\n");
    }
}

TEST(SerialTransport, OpensThroughASymbolicLinkAsByIdNamesAre) {
    Pty pty;
    auto link = std::filesystem::temp_directory_path() / ("tessaline-serial-link-" + std::to_string(::getpid()));
    // create_symlink throws if the name exists, so a link left by an earlier process with the same
    // id is cleared first.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.path(), link);
    auto transport = open_serial_transport(options_for(link.string()));
    // Removed before the assertion, because a failing ASSERT returns at once and would leave the
    // link behind.
    std::filesystem::remove(link);
    ASSERT_TRUE(transport) << transport.error().message;
}

TEST(SerialTransport, ConfiguresARaw8N1Line) {
    Pty pty;
    auto port = open_serial_port(options_for(pty.path()));
    ASSERT_TRUE(port);
    // Line settings belong to the terminal and not to a descriptor, so a second open of the slave
    // sees what the port has set. O_NOCTTY keeps that terminal from becoming the controlling
    // terminal of the test process.
    int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
}

// Port names come from apps: nothing but a terminal device may be opened,
// and a name must never make the server create or write a file.
TEST(SerialTransport, RefusesEverythingThatIsNotATerminal) {
    auto folder = std::filesystem::temp_directory_path() / ("tessaline-serial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto file = folder / "program.nc";
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement, before the transport is given the path.
    std::ofstream(file) << "G0 X0\n";
    auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto missing = folder / "missing";

    struct Case {
        std::string path;
        io::IoErrorKind kind;
        std::string says;
    } cases[] = {
        {file.string(), io::IoErrorKind::InvalidInput, "is not a serial port"},
        {fifo.string(), io::IoErrorKind::InvalidInput, "is not a serial port"},
        {folder.string(), io::IoErrorKind::InvalidInput, "is not a serial port"},
        {"/dev/null", io::IoErrorKind::InvalidInput, "is not a serial port"},
        {"/dev/zero", io::IoErrorKind::InvalidInput, "is not a serial port"},
        // The server's own controlling terminal is a terminal, never a port.
        {"/dev/tty", io::IoErrorKind::InvalidInput, "is not a serial port"},
        {missing.string(), io::IoErrorKind::NotFound, "cannot open"},
        {"", io::IoErrorKind::NotFound, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto transport = open_serial_transport(options_for(c.path));
        ASSERT_FALSE(transport);
        EXPECT_EQ(transport.error().kind, c.kind);
        EXPECT_NE(transport.error().message.find(c.says), std::string::npos) << transport.error().message;
    }
    // Checks for side effects of the refusals: an open that truncates would have emptied the
    // program, and one that creates would have left a file at the missing path.
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "G0 X0\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
    std::filesystem::remove_all(folder);
}

// Opening a device can act on it (a watchdog arms on open), so a device is
// refused from its device number alone: whether it was opened shows in the
// open events that inotify reports for its node.
TEST(SerialTransport, RefusesADeviceWithoutOpeningIt) {
    if (!std::ifstream("/proc/tty/drivers")) GTEST_SKIP() << "no kernel table of terminal drivers";
    auto folder = std::filesystem::temp_directory_path() / ("tessaline-serial-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Pty pty;

    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {pty.path(), true},  // shows that the watch sees an open
        // A FIFO of our own: nobody else opens it, so any open event would be ours
        // (and opening it would block without a writer).
        {fifo.string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case gets its own inotify instance, so an event from one cannot be counted for the
        // next. Being non-blocking, the read below fails at once when nothing was opened instead
        // of hanging the test. The watch has to be in place before the transport is opened, as
        // earlier opens are not reported.
        int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(events, 0);
        ASSERT_GE(::inotify_add_watch(events, c.path.c_str(), IN_OPEN), 0);
        auto transport = open_serial_transport(options_for(c.path));
        EXPECT_EQ(bool(transport), c.opens) << (transport ? "" : transport.error().message);
        // The kernel fills this with inotify_event records, hence the alignment. The contents are
        // not looked at: the watch asks for opens only, so a positive read length is enough.
        alignas(inotify_event) char buffer[4096];
        EXPECT_EQ(::read(events, buffer, sizeof buffer) > 0, c.opens);
        ::close(events);
    }
    std::filesystem::remove_all(folder);
}

TEST(SerialTransport, RefusesABaudRateOfZero) {
    Pty pty;
    auto transport = open_serial_transport(options_for(pty.path(), 0));
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().kind, io::IoErrorKind::InvalidInput);
}

TEST(SerialTransport, OpeningWithoutModemLinesDoesNotPause) {
    Pty pty;
    auto start = std::chrono::steady_clock::now();
    // The transport is a temporary, so the time measured covers closing the port as well as
    // opening it.
    ASSERT_TRUE(open_serial_transport(options_for(pty.path())));
    // Well under the 200 ms that driving DTR or RTS costs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(SerialTransport, APseudoTerminalWithoutModemLinesFailsWhenDtrIsAskedFor) {
    Pty pty;
    auto options = options_for(pty.path());
    // A pseudo-terminal has no DTR line to drive. An option that was asked for and cannot be
    // applied fails the whole opening, and the message has to name the line.
    options.dtr = true;
    auto transport = open_serial_transport(options);
    ASSERT_FALSE(transport);
    EXPECT_NE(transport.error().message.find("DTR"), std::string::npos) << transport.error().message;
}

TEST(SerialRead, ReturnsWaitingBytesAtOnceAndTimesOutOnSilence) {
    Pty pty;
    auto [reader, writer] = open_and_split(options_for(pty.path()));
    ASSERT_TRUE(reader);
    // The deadline read takes the concrete reader type, while split hands out the general one. The
    // unchecked cast relies on the reader of a serial transport being a SerialReader.
    auto& serial = static_cast<SerialReader&>(*reader);
    std::vector<std::uint8_t> buffer(4096);

    pty.send("abc");
    // Gives the three bytes time to cross the pair, so that the read finds them all waiting and
    // its own duration is what gets measured.
    std::this_thread::sleep_for(5ms);
    auto start = std::chrono::steady_clock::now();
    auto n = serial_read_with_deadline(serial, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);

    // A silent line sleeps through the read's time-out: an open port
    // costs the reader a wake-up a read, not one every few milliseconds.
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    start = std::chrono::steady_clock::now();
    auto silent = serial_read_with_deadline(serial, buffer);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, io::IoErrorKind::TimedOut);
    EXPECT_TRUE(silent.error().message.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    // ru_nvcsw counts how often this thread gave up the processor of its own accord. One long
    // sleep costs about one switch, while polling every millisecond through a wait of 100 ms would
    // cost about a hundred; the limit of 5 leaves room for incidental ones.
    EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 5);

    // Writes 50 ms into a read that waits at least 100 ms, so the byte normally lands during the
    // first wait. The thread uses `pty` by reference; being declared later, it is joined before
    // `pty` is destroyed, even when an assertion returns early.
    std::jthread late([&] {
        std::this_thread::sleep_for(50ms);
        pty.send("x");
    });
    auto arrived = serial_read_with_deadline(serial, buffer);
    // a loaded machine may wake the writer only after a whole time-out
    for (int more = 0; more < 20 && !arrived && arrived.error().kind == io::IoErrorKind::TimedOut; ++more)
        arrived = serial_read_with_deadline(serial, buffer);
    ASSERT_TRUE(arrived) << arrived.error().message;
    EXPECT_EQ(*arrived, 1u);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(SerialRead, ReportsAPortThatWentAway) {
    Pty pty;
    auto [reader, writer] = open_and_split(options_for(pty.path()));
    ASSERT_TRUE(reader);
    // Closing the master hangs up the slave. The read has to report something other than a
    // time-out, so that a caller can tell a port that is gone from a line that is merely silent.
    pty.close_master();
    std::uint8_t buffer[16];
    auto n = reader->read(buffer);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().kind, io::IoErrorKind::TimedOut);
}

TEST(SerialTransport, TheReaderKeepsThePortOpenAfterTheWriterIsDropped) {
    Pty pty;
    auto [reader, writer] = open_and_split(options_for(pty.path()));
    ASSERT_TRUE(reader && writer);
    // The two halves must not depend on one shared owner: dropping the writer closes its own
    // handle only, and the reader still receives.
    writer.reset();
    pty.send("ok\n");
    std::uint8_t buffer[3];
    ASSERT_TRUE(reader->read_exact(buffer));
    EXPECT_EQ(std::string(buffer, buffer + 3), "ok\n");
}

// A port that records what is done to it, in order.
class RecordingPort : public SerialPort {
public:
    // The log is held by reference and written to even by the destructor, so it has to be declared
    // before the port, or before whatever owns the port.
    explicit RecordingPort(std::vector<std::string>& log) : log_(log) {}
    io::IoResult<void> write_data_terminal_ready(bool level) override {
        // Logged before the failure is decided, so a refused change still shows up in the order of
        // events.
        log_.push_back(std::string("dtr ") + (level ? "on" : "off"));
        if (fail_dtr) return io::io_error(io::IoErrorKind::Other, "dtr failed");
        return {};
    }
    io::IoResult<void> write_request_to_send(bool level) override {
        log_.push_back(std::string("rts ") + (level ? "on" : "off"));
        if (fail_rts) return io::io_error(io::IoErrorKind::Other, "rts failed");
        return {};
    }
    // Plays back `waiting` from the front, one entry a call, errors included. Once the script has
    // run out it reports 0 bytes, so a deadline read on an empty script finds nothing.
    io::IoResult<std::size_t> bytes_to_read() override {
        ++waiting_queries;
        if (!waiting.empty()) {
            auto next = waiting.front();
            waiting.erase(waiting.begin());
            return next;
        }
        return std::size_t{0};
    }
    // Claims to have filled the whole buffer without touching it. Tests can check the size that
    // was asked for, but not the contents.
    io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        log_.push_back("read " + std::to_string(buffer.size()));
        return buffer.size();
    }
    io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
    io::IoResult<void> flush() override { return {}; }
    // The clone writes to the same log but starts with default flags and an empty script. It logs
    // its own "close", so a port and its clone leave two.
    io::IoResult<std::unique_ptr<SerialPort>> try_clone() override {
        log_.push_back("clone");
        if (fail_clone) return io::io_error(io::IoErrorKind::Other, "clone failed");
        return std::make_unique<RecordingPort>(log_);
    }
    ~RecordingPort() override { log_.push_back("close"); }

    bool fail_dtr = false;
    bool fail_rts = false;
    bool fail_clone = false;
    std::vector<io::IoResult<std::size_t>> waiting;
    int waiting_queries = 0;

private:
    std::vector<std::string>& log_;
};

TEST(SerialTransport, DrivesDtrBeforeRtsBetweenTwoPauses) {
    struct Case {
        // An empty optional leaves the line alone, whereas false drives it off: {nullopt, false}
        // still costs both pauses and an "rts off".
        std::optional<bool> dtr, rts;
        bool fail_dtr = false, fail_rts = false;
        std::vector<std::string> expected;
        bool opens = true;
    } cases[] = {
        {std::nullopt, std::nullopt, false, false, {}},
        {false, true, false, false, {"pause 100", "dtr off", "rts on", "pause 100"}},
        {true, std::nullopt, false, false, {"pause 100", "dtr on", "pause 100"}},
        {std::nullopt, false, false, false, {"pause 100", "rts off", "pause 100"}},
        {true, true, true, false, {"pause 100", "dtr on", "close"}, false},
        {true, true, false, true, {"pause 100", "dtr on", "rts on", "close"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        auto port = std::make_unique<RecordingPort>(log);
        port->fail_dtr = c.fail_dtr;
        port->fail_rts = c.fail_rts;
        SerialOptions options;
        options.dtr = c.dtr;
        options.rts = c.rts;
        // The pause is passed in as a function, so the test records its length and does not sleep.
        auto transport = serial_transport_from_port(std::move(port), options, [&](std::chrono::milliseconds d) {
            log.push_back("pause " + std::to_string(d.count()));
        });
        EXPECT_EQ(bool(transport), c.opens);
        // Compared while a transport that opened is still alive, hence no "close" in those lists.
        // When a line fails, the port is closed before the call returns: a DTR failure leaves RTS
        // untouched, and neither failure reaches the second pause.
        EXPECT_EQ(log, c.expected);
    }
}

TEST(SerialTransport, SplitGivesTheCloneToTheReaderAndClosesThePortWhenCloningFails) {
    std::vector<std::string> log;
    {
        auto transport = serial_transport_from_port(std::make_unique<RecordingPort>(log), {});
        ASSERT_TRUE(transport);
        auto halves = split(std::move(*transport));
        ASSERT_TRUE(halves);
        EXPECT_EQ(log, (std::vector<std::string>{"clone"}));
    }
    // One close for the reader's port and one for the writer's, both logged as the halves went out
    // of scope.
    EXPECT_EQ(log, (std::vector<std::string>{"clone", "close", "close"}));

    log.clear();
    auto port = std::make_unique<RecordingPort>(log);
    port->fail_clone = true;
    auto transport = serial_transport_from_port(std::move(port), {});
    ASSERT_TRUE(transport);
    auto halves = split(std::move(*transport));
    ASSERT_FALSE(halves);
    // The failed split has already destroyed the port it took over: "close" is logged while
    // `transport` and `halves` are still in scope.
    EXPECT_EQ(log, (std::vector<std::string>{"clone", "close"}));
}

TEST(SerialRead, ReadsNoMoreThanIsWaitingAndPassesQueryErrorsOn) {
    std::vector<std::string> log;
    auto port = std::make_unique<RecordingPort>(log);
    // The reader owns the port from the next line on. This pointer stays valid as long as the
    // reader lives and lets the test refill the script between reads.
    auto* raw = port.get();
    SerialReader reader(std::move(port));
    std::vector<std::uint8_t> buffer(4096);

    raw->waiting = {std::size_t{3}};
    EXPECT_EQ(serial_read_with_deadline(reader, buffer), std::size_t{3});
    // A count of 0 makes the reader ask again rather than read, so the two zeros leave no entry in
    // the log. Then 9000 waiting bytes are cut down to the buffer's 4096.
    raw->waiting = {std::size_t{0}, std::size_t{0}, std::size_t{9000}};
    EXPECT_EQ(serial_read_with_deadline(reader, buffer), std::size_t{4096});
    EXPECT_EQ(log, (std::vector<std::string>{"read 3", "read 4096"}));

    raw->waiting = {io::io_error(io::IoErrorKind::NotFound, "gone")};
    auto failed = serial_read_with_deadline(reader, buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, io::IoErrorKind::NotFound);

    // An empty buffer still waits for a byte, then reads none.
    raw->waiting = {std::size_t{0}, std::size_t{2}};
    EXPECT_EQ(serial_read_with_deadline(reader, std::span<std::uint8_t>()), std::size_t{0});
}

TEST(SerialPorts, ListedPortsKeepThePlatformsOrderAndDuplicates) {
    std::vector<PlatformPort> platform = {
        {"/dev/ttyUSB0", SerialPortKind::Usb, "FTDI"},
        {"/dev/ttyUSB0", SerialPortKind::Usb, std::nullopt},
        {"/dev/rfcomm0", SerialPortKind::Bluetooth, "ignored"},
        {"/dev/ttyS0", SerialPortKind::Pci, "ignored"},
        {"/dev/ttyS1", SerialPortKind::Other, std::nullopt},
    };
    // Only the USB entry keeps its description, and only the Bluetooth one sets the flag. Both
    // ttyUSB0 entries stay, in their places.
    std::vector<ListedPort> expected = {
        {"/dev/ttyUSB0", "FTDI", false},
        {"/dev/ttyUSB0", std::nullopt, false},
        {"/dev/rfcomm0", std::nullopt, true},
        {"/dev/ttyS0", std::nullopt, false},
        {"/dev/ttyS1", std::nullopt, false},
    };
    EXPECT_EQ(listed_ports(platform), expected);
    // The ports present differ from machine to machine, so only the success of the query is
    // checked.
    EXPECT_TRUE(list_serial_ports());
}

}  // namespace
}  // namespace cnc::controller

namespace cnc::controller {
namespace {

TEST(SerialWrite, APortThatTakesNothingTimesTheWriteOut) {
    Pty pty;  // its master never reads, so the output queue fills up
    auto [reader, writer] = open_and_split(options_for(pty.path()));
    ASSERT_TRUE(writer);
    // 1 MiB, far more than a pseudo-terminal queues. The write can make some progress at first and
    // has to give up once no more is taken.
    std::vector<std::uint8_t> block(1 << 20, 'G');
    auto start = std::chrono::steady_clock::now();
    auto written = writer->write_all(block);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, io::IoErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace cnc::controller
