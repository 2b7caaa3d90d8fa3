// The machine I/O thread through real transports: the serial transport on a
// raw pseudo-terminal pair whose other end plays a scripted GRBL, on the
// simulator's pseudo-terminal bridge, and TCP on loopback; peers that stop
// reading, and a bridge that dies.

#include "machine/native/port_open.hpp"
#include "machine/native/port_provider.hpp"
#include "tests/machine/native/scripted_grbl.hpp"

#include <cnc/controller/tcp.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;
using namespace std::chrono_literals;
using testing::kWelcome;
using testing::ScriptedGrbl;

// A child process whose standard error (or output) is read line by line.
class Child {
public:
    // Starts `argv` with pipes on its standard input and on the one stream chosen by
    // `read_stderr`; the stream not chosen stays the test's own. The parent keeps only the write
    // end of the input and the read end of the output.
    Child(std::vector<std::string> argv, bool read_stderr) {
        int input[2];
        int output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], read_stderr ? STDERR_FILENO : STDOUT_FILENO);
            // The standard descriptors now hold the duplicates, so the four originals go. A write
            // end left open in the child would keep its own standard input from ever reaching end
            // of file.
            for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            // `execvp` finds the end of the arguments by the null pointer; the other entries point
            // into the strings of `argv`, which live until the program is replaced.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~Child() {
        kill();
        ::close(input_);
        ::close(output_);
    }
    // Returns the text up to the newline, without it. A time-out or end of file returns what was
    // read so far, which may be empty. `limit` bounds the wait for each byte, not for the whole
    // line.
    std::string read_line(std::chrono::milliseconds limit = 10s) {
        std::string line;
        char c = 0;
        pollfd ready{output_, POLLIN, 0};
        while (::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::read(output_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    // Can be called twice: a test kills the child early and the destructor calls it again. The
    // guard matters because `::kill` with -1 signals every process it may reach, and -1 is also
    // what a failed `fork` leaves in `pid_`. After `waitpid` the child is gone and its descriptors
    // are closed.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Two raw pseudo-terminals joined by socat.
struct PtyPair {
    // With `-d -d` socat logs the path of each terminal on standard error, hence the `true`. Raw
    // mode without echo passes bytes through unchanged and sends none back to the writer.
    Child socat{{"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}, true};
    std::string machine_side;
    std::string host_side;
    // Takes the first two paths found in at most ten lines of the log. With fewer than two, both
    // names stay empty, which is what the tests assert on before they open anything.
    PtyPair() {
        std::regex pty("PTY is (/dev/pts/[0-9]+)");
        std::vector<std::string> paths;
        for (int i = 0; i < 10 && paths.size() < 2; ++i) {
            std::smatch found;
            // The match results point into this string, so it needs a variable that is still alive
            // when `found[1]` is read.
            std::string line = socat.read_line();
            if (std::regex_search(line, found, pty)) paths.push_back(found[1]);
        }
        if (paths.size() == 2) {
            host_side = paths[0];
            machine_side = paths[1];
        }
    }
};

// The scripted firmware on the machine's side of a pseudo-terminal or socket.
class RemoteGrbl {
public:
    // Takes over the descriptor and closes it in the destructor. The thread starts in the body,
    // when the members it uses have been initialised.
    explicit RemoteGrbl(int fd) : fd_(fd) {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~RemoteGrbl() {
        // The explicit join has to come before the close: the thread member would join by itself
        // only after this body, and until then would be using a closed descriptor.
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    // Written from the firmware's thread, in pieces of `piece` bytes.
    void say(std::string text, std::size_t piece = 4096) {
        std::lock_guard lock(mutex_);
        outgoing_.emplace_back(std::move(text), piece);
    }
    // While false, the thread leaves incoming bytes unread so that the buffers towards it fill up,
    // but text passed to `say` still goes out.
    std::atomic<bool> reading{true};
    std::mutex mutex_;
    ScriptedGrbl script;  // under mutex_ once the thread runs

private:
    // Writes `text` in order, retrying when the non-blocking descriptor is full. Pieces below 4096
    // bytes are followed by a 20 ms pause so the other end tends to see them as separate reads;
    // another write error drops the rest.
    void write_all(std::string_view text, std::size_t piece) {
        while (!text.empty()) {
            auto part = text.substr(0, piece);
            ssize_t n = ::write(fd_, part.data(), part.size());
            if (n <= 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
            if (piece < 4096) std::this_thread::sleep_for(20ms);
        }
    }
    void serve(std::stop_token stop) {
        char buffer[4096];
        while (!stop.stop_requested()) {
            std::vector<std::pair<std::string, std::size_t>> outgoing;
            {
                // The queue is swapped out under the lock and written without it, so a slow write
                // does not block a test that calls `say` or changes the script.
                std::lock_guard lock(mutex_);
                outgoing.swap(outgoing_);
            }
            for (auto& [text, piece] : outgoing) write_all(text, piece);
            if (!reading) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pollfd ready{fd_, POLLIN, 0};
            // The short time-out brings the loop round to look at the stop request, at new
            // outgoing text and at `reading`.
            if (::poll(&ready, 1, 5) != 1) continue;
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // A hung-up terminal counts as ready for `poll`, so without the pause this would spin
            // until the stop request.
            if (n <= 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = script.take(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            write_all(reply, 4096);
        }
    }

    int fd_;
    std::vector<std::pair<std::string, std::size_t>> outgoing_;
    std::jthread thread_;
};

// Non-blocking mode is what lets `write_all` see EAGAIN and retry; O_NOCTTY keeps the terminal
// from becoming the test process's controlling one. A failed open is reported and -1 returned, as
// a fatal assertion needs a void function.
int open_machine_side(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << path;
    return fd;
}

// One started link and the reports it posts.
class LiveLink {
    // The callback owns the sending end of the queue and discards the result of a send, so a
    // failed send goes unnoticed here.
    static LinkInbox post_to(QueueSender<message::ControllerEvent> queue) {
        return [queue = std::move(queue)](message::ControllerEvent event) {
            static_cast<void>(queue.try_send(std::move(event)));
        };
    }

public:
    // When the open or the start fails, the failure is recorded and `bundle.link` stays empty.
    // Tests therefore assert on it before they use the link.
    explicit LiveLink(OpenedPort opened, std::string name = "port") {
        auto [inbox, received] = unbounded_queue<message::ControllerEvent>();
        received_ = std::move(received);
        if (!opened) {
            ADD_FAILURE() << "cannot open: " << describe_io_error(opened.error());
            return;
        }
        auto started = start_machine_link(LinkStart{std::move(name), std::move(*opened), cc::ToolChangePause{}, post_to(std::move(inbox)), 3});
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        bundle = std::move(*started);
    }
    ~LiveLink() {
        // Nothing was started if the link is empty. A test that already closed the link has it
        // closed a second time here, and the wait checks that it really ends.
        if (!bundle.link) return;
        bundle.link->close();
        EXPECT_TRUE(bundle.link->wait_ended(10s));
    }

    // Waits (up to `limit`) for an update that satisfies `found`.
    bool wait_for(const std::function<bool(const ControllerUpdate&)>& found, std::chrono::milliseconds limit = 10s) {
        // A match moves the start of the next search past it; a time-out does not.
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Searches in order of arrival, so events skipped on the way to a match are not found by
        // later calls: tests must wait in the order they expect. The deadline is tested after the
        // scan, so updates already collected are still looked at; a limit of zero searches just
        // those.
        for (std::size_t at = checked_;;) {
            for (; at < updates.size(); ++at) {
                if (found(updates[at])) {
                    checked_ = at + 1;
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            while (auto event = received_.try_recv()) updates.push_back(std::move(event->update));
            if (at == updates.size()) std::this_thread::sleep_for(2ms);
        }
    }
    template <typename E>
    bool wait_event(const std::function<bool(const E&)>& found = [](const E&) { return true; },
                    std::chrono::milliseconds limit = 10s) {
        return wait_for(
            [&](const ControllerUpdate& update) {
                auto* event = std::get_if<update::Event>(&update);
                if (!event) return false;
                auto* e = std::get_if<E>(&event->event);
                // An empty function accepts each event of the type; callers pass `{}` when they
                // only want to set the limit.
                return e && (!found || found(*e));
            },
            limit);
    }
    // The outer optional is empty when no close came in time. The inner one holds the error the
    // link ended with, and is empty for an orderly close.
    std::optional<std::optional<cnc::io::IoError>> wait_closed(std::chrono::milliseconds limit = 10s) {
        std::optional<std::optional<cnc::io::IoError>> end;
        wait_for(
            [&](const ControllerUpdate& update) {
                if (auto* closed = std::get_if<update::Closed>(&update)) end = closed->error;
                return end.has_value();
            },
            limit);
        return end;
    }
    void command(cc::ControllerCommand command) {
        ControllerRequest request;
        request.commands.push_back(std::move(command));
        EXPECT_TRUE(bundle.link->send_command(std::move(request)));
    }

    LinkBundle bundle;
    std::vector<ControllerUpdate> updates;

private:
    QueueReceiver<message::ControllerEvent> received_;
    std::size_t checked_ = 0;
};

bool line_is(const cc::event::LineReceived& line, std::string_view text) { return line.text == text; }

PortOpenOptions grbl_at(std::uint32_t baud) { return PortOpenOptions{"Grbl", baud, false, std::nullopt}; }

// A peer that stopped reading: a flood of output fills every buffer, yet a
// command behind it is applied and the close ends the link without an error.
void expect_commands_and_close_served(LiveLink& link, std::size_t block_size) {
    // Each block is one long line, ended by its last byte. The 64 writes make 1 MiB with 16 KiB
    // blocks and 4 MiB with 64 KiB blocks.
    std::vector<std::uint8_t> block(block_size, 'G');
    block.back() = '\n';
    for (int i = 0; i < 64; ++i) link.command(cc::command::WriteRaw{block});
    // This is queued behind the flood, so its event shows that the thread still takes commands
    // while the earlier bytes are stuck.
    link.command(cc::command::SetSingleBlock{true});
    EXPECT_TRUE(link.wait_event<cc::event::SingleBlockChanged>({}, 5s));
    link.bundle.link->close();
    auto end = link.wait_closed(5s);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// Covers how received bytes become lines: a greeting in fragments, invalid UTF-8 and an overlong
// line, then a close during an idle read.
TEST(MachineIoPort, AScriptedGrblOnARawPtyPair) {
    PtyPair pair;
    ASSERT_FALSE(pair.host_side.empty());
    RemoteGrbl grbl(open_machine_side(pair.machine_side));
    auto provider = serial_port_provider();
    LiveLink link((*provider.open)(pair.host_side, grbl_at(115200)), pair.host_side);
    ASSERT_TRUE(link.bundle.link);

    // The welcome a second after the open, split over several reads.
    std::this_thread::sleep_for(1s);
    grbl.say(std::string(kWelcome), 7);
    ASSERT_TRUE(link.wait_event<cc::event::Ready>());
    ASSERT_TRUE(link.wait_event<cc::event::StateChanged>());

    // 0xFF and 0xFE cannot occur in UTF-8. Each becomes one replacement character, EF BF BD, and
    // the line ending is not part of the text.
    grbl.say("[MSG:\xFF\xFE]\r\n");
    EXPECT_TRUE(link.wait_event<cc::event::LineReceived>(
        [](const auto& line) { return line_is(line, "[MSG:\xEF\xBF\xBD\xEF\xBF\xBD]"); }));

    // A line is cut at 65,536 bytes and the rest arrives as a line of its own: 70,000 gives 65,536
    // and then 4,464.
    grbl.say(std::string(70'000, 'x') + "\r\n");
    EXPECT_TRUE(link.wait_event<cc::event::LineReceived>(
        [](const auto& line) { return line.text == std::string(65'536, 'x'); }));
    EXPECT_TRUE(link.wait_event<cc::event::LineReceived>(
        [](const auto& line) { return line.text == std::string(70'000 - 65'536, 'x'); }));

    // Close while the reader waits in a read: both threads end, no error.
    link.bundle.link->close();
    auto end = link.wait_closed();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(link.bundle.link->wait_ended(3s));
}

TEST(MachineIoPort, APtyThatStopsReadingStillLetsCommandsAndCloseThrough) {
    PtyPair pair;
    ASSERT_FALSE(pair.host_side.empty());
    // Declared before the link, so it is destroyed after it and the peer still exists while the
    // link closes.
    RemoteGrbl grbl(open_machine_side(pair.machine_side));
    auto provider = serial_port_provider();
    LiveLink link((*provider.open)(pair.host_side, grbl_at(115200)));
    ASSERT_TRUE(link.bundle.link);
    grbl.say(std::string(kWelcome));
    ASSERT_TRUE(link.wait_event<cc::event::Ready>());

    // Only now, because the greeting needed a peer that reads and answers.
    grbl.reading = false;
    expect_commands_and_close_served(link, 16 * 1024);
}

TEST(MachineIoPort, ABridgeThatDiesEndsTheLinkWithTheErrorAndTheProbing) {
    PtyPair pair;
    ASSERT_FALSE(pair.host_side.empty());
    // Held by pointer so the test can destroy the peer halfway through.
    auto grbl = std::make_unique<RemoteGrbl>(open_machine_side(pair.machine_side));
    {
        std::lock_guard lock(grbl->mutex_);
        grbl->script.answer = [](ScriptedGrbl&, const std::string& line) -> std::optional<std::string> {
            // An empty answer sends nothing back, which leaves the probe pending; no value leaves
            // the line to the script's usual answers.
            if (line.starts_with("G38")) return std::string();  // the probe never touches
            return std::nullopt;
        };
    }
    auto provider = serial_port_provider();
    LiveLink link((*provider.open)(pair.host_side, grbl_at(115200)));
    ASSERT_TRUE(link.bundle.link);
    grbl->say(std::string(kWelcome));
    ASSERT_TRUE(link.wait_event<cc::event::Ready>());
    // The answers to the start-up queries come first: they are no probe's.
    ASSERT_TRUE(link.wait_event<cc::event::SettingsChanged>());
    link.command(cc::command::StartProbing{cc::ReplyTo{true, 4}, {"G38.2 Z-10 F100"}});
    std::this_thread::sleep_for(300ms);

    pair.socat.kill();
    grbl.reset();
    // The search for the close starts behind this match, so the two waits also check that the
    // probing is finished before the link reports its end.
    EXPECT_TRUE(link.wait_event<cc::event::ProbingFinished>(
        [](const auto& finished) { return finished.message == "The machine was disconnected."; }));
    auto end = link.wait_closed();
    ASSERT_TRUE(end);
    // The first assertion says that the link closed, this one that it closed with an error.
    ASSERT_TRUE(*end);
    EXPECT_FALSE(describe_io_error(**end).empty());
}

// Asking for a `dtr` level makes the open itself fail, instead of giving a port that ignores the
// request.
TEST(MachineIoPort, ModemLinesCannotBeDrivenOnAPty) {
    PtyPair pair;
    ASSERT_FALSE(pair.host_side.empty());
    PortOpenOptions options = grbl_at(115200);
    json::Object pin;
    pin["dtr"] = true;
    options.pin = json::Value(pin);
    auto provider = serial_port_provider();
    EXPECT_FALSE((*provider.open)(pair.host_side, options));
}

TEST(MachineIoPort, TheSimulatorBehindItsPtyBridge) {
    // The bridge prints the path of its terminal as a line on standard output, so that stream is
    // read here rather than standard error.
    Child bridge({TESSALINE_BINARY_DIR "/testing/tessaline-simulator-pty", "--speed-factor", "50"}, false);
    std::string path = bridge.read_line();
    ASSERT_FALSE(path.empty());
    auto provider = serial_port_provider();
    LiveLink link((*provider.open)(path, grbl_at(115200)), path);
    ASSERT_TRUE(link.bundle.link);
    ASSERT_TRUE(link.wait_event<cc::event::Ready>());
    EXPECT_TRUE(link.wait_event<cc::event::StateChanged>(
        [](const auto& changed) { return changed.state->status.state == "Idle"; }));
    link.command(cc::command::FeedLines{cc::ReplyTo{true, 11}, {"G0 X1"}});
    EXPECT_TRUE(link.wait_event<cc::event::Reply>(
        [](const auto& reply) { return reply.id == 11 && !reply.error; }));
    EXPECT_EQ(link.bundle.snapshot->read().status.state, "Idle");

    // The bridge killed: the link ends with the error.
    bridge.kill();
    auto end = link.wait_closed();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
}

TEST(MachineIoPort, ATcpPeerThatStopsReadingStillLetsCommandsAndCloseThrough) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, and `getsockname` reads it back for the
    // name.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string name = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    auto provider = serial_port_provider();
    // The connection completes against the listen backlog, so one thread can open the port first
    // and accept the peer afterwards.
    LiveLink link((*provider.open)(name, grbl_at(115200)), name);
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(link.bundle.link);
    ASSERT_EQ(::write(peer, kWelcome.data(), kWelcome.size()), static_cast<ssize_t>(kWelcome.size()));
    ASSERT_TRUE(link.wait_event<cc::event::Ready>());

    // The peer never reads: its window and our send buffer fill.
    expect_commands_and_close_served(link, 64 * 1024);
    EXPECT_TRUE(link.bundle.link->wait_ended(3s));
    ::close(peer);
    ::close(listener);
}

}  // namespace
}  // namespace tessaline::machine
