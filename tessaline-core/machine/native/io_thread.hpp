#pragma once
// The two threads of one open port. The port reader thread only reads; the
// machine I/O thread alone owns the port's Controller and writer: it applies
// the hub's requests, handles every received line, polls the status, keeps
// the controller's deadlines and posts what happened to the service inbox.
// Nothing but the I/O channel reaches it, and nothing it writes or flushes
// may hold it for longer than about 100 ms, so a stop is always served.

#include "machine/native/command_gate.hpp"
#include "machine/native/machine_link.hpp"
#include "machine/native/received_lines.hpp"
#include "machine/native/status_poll.hpp"

#include <cnc/controller/controller.hpp>
#include <cnc/controller/transport.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessaline::machine {

// Where the I/O thread takes its time from and how it waits on its channel.
// Tests give their own, so that cadences and deadlines run without waiting.
class IoClock {
public:
    virtual ~IoClock() = default;
    virtual std::uint64_t monotonic_ms() = 0;
    virtual std::uint64_t unix_ms() = 0;
    // The next message, or Empty once `wait` has passed (none: no limit), or
    // Closed once every producer is gone.
    virtual std::expected<IoMessage, RecvError> receive(IoReceiver& channel,
                                                        std::optional<std::chrono::milliseconds> wait) = 0;
};

std::shared_ptr<IoClock> steady_io_clock();

// Everything the I/O thread owns; moved into it whole.
struct IoThreadContext {
    std::string port_name;
    cnc::controller::Controller controller;
    std::unique_ptr<cnc::io::ByteWriter> writer;
    IoReceiver channel;
    std::shared_ptr<SharedControllerSnapshot> snapshot;
    LinkInbox inbox;
    std::uint64_t link_id = 0;
    std::shared_ptr<std::atomic<bool>> closed;
    std::jthread reader;  // joined by the I/O thread when the link ends; dropping it stops it
    std::shared_ptr<IoClock> clock = steady_io_clock();
    std::shared_ptr<LinkEnd> end;
};

inline constexpr std::size_t kReadBufferSize = 4096;

void port_reader_thread(IoSender producer, std::shared_ptr<std::atomic<bool>> closed,
                        std::unique_ptr<cnc::io::ByteReader> reader);

// Runs the loop, then ends the link: posts the last events and Closed, closes
// the port, and signals the link's end.
void machine_io_thread(IoThreadContext context);

// Nothing for a normal end (Close, every producer gone), else the error.
std::expected<void, cnc::io::IoError> machine_io_loop(IoThreadContext& context);

void publish_controller_events(cnc::controller::Controller& c, SharedControllerSnapshot& snapshot,
                               const LinkInbox& inbox, std::uint64_t link_id);

ControllerSnapshot snapshot_controller(const cnc::controller::Controller& c);

// Writes the queued output oldest first for at most about 100 ms, without
// waiting for the port to carry it out. What a time-out or a short write
// leaves stays first in the queue for the next pass, so no line is torn or
// lost; only other write errors fail.
cnc::io::IoResult<void> flush_port_output(cnc::controller::Controller& c, cnc::io::ByteWriter& writer);

// The gate of one request on the controller's own state.
std::optional<RefusalReason> gate_request(const cnc::controller::Controller& c, const ControllerRequest& request);

// A read or write error as the apps and the log see it.
std::string describe_io_error(const cnc::io::IoError& error);

}  // namespace tessaline::machine
