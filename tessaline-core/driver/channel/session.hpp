#pragma once
// One stdio session with the machine driver: a stdin writer that drains the
// session's outbound queue, and a stdout reader that relays the driver's log
// lines, runs the handshake, hands responses to their requests and turns the
// snapshot and events into machine events on the bus. Every start of the
// driver attaches a new, numbered session to the one channel of the run.

#include "driver/channel/lines.hpp"
#include "driver/channel/records.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <string>
#include <string_view>

namespace tessaline {

// The driver's pipes, as the process start hands them over.
using DriverPipe = asio::posix::stream_descriptor;

inline constexpr std::size_t kDriverReadBuffer = 8 * 1024;
inline constexpr std::size_t kDriverOutboundQueue = 64;

// The handshake state, owned by the session's reader alone.
struct DriverSession {
    enum class Stage : std::uint8_t { AwaitingHello, Greeted, Connected, Refused };
    Stage stage = Stage::AwaitingHello;
    std::string driver;  // from "hello", once Greeted
    friend bool operator==(const DriverSession&, const DriverSession&) = default;
};

// The stop signal of a session's writer: firing it or dropping it closes the
// driver's standard input.
using DriverStopSignal = OneshotSender<std::monostate>;

struct AttachedSession {
    DriverStopSignal stop;
    std::uint64_t number = 0;
    TaskHandle writer;
    TaskHandle reader;
};

// The driver's own lines, from its standard output and its standard error.
const Logger& driver_log();

// Reads the pipe to its end and hands each line to `on_line` (see
// DriverLineSplitter): at the end of the stream the unfinished last line too,
// after a read error not.
asio::awaitable<void> read_driver_lines(DriverPipe& pipe, const std::function<void(std::string_view)>& on_line);

// Numbers a new session and spawns its writer, then its reader, on the
// pipes' executor.
AttachedSession attach_driver_session(const std::shared_ptr<DriverChannel>& channel, DriverPipe stdin_pipe,
                                      DriverPipe stdout_pipe);

asio::awaitable<void> driver_stdin_writer_task(DriverPipe stdin_pipe, QueueReceiver<std::string> outbound,
                                               OneshotReceiver<std::monostate> stop);
asio::awaitable<void> driver_stdout_reader_task(DriverPipe stdout_pipe, std::shared_ptr<DriverChannel> channel,
                                                QueueSender<std::string> outbound, std::uint64_t session);

// One step of the handshake state machine.
DriverSession handle_driver_message(DriverChannel& channel, std::uint64_t session, DriverSession state,
                                    Inbound message, const QueueSender<std::string>& outbound,
                                    const std::shared_ptr<PendingRequests>& pending);

void apply_driver_snapshot(DriverChannel& channel, CurrentSession current, std::string driver, Snapshot snapshot);

void end_driver_session(DriverChannel& channel, std::uint64_t session, bool connected);

// Puts one event on the bus for every subscriber present; never waits.
void send_machine_event(DriverChannel& channel, MachineEvent event);

}  // namespace tessaline
