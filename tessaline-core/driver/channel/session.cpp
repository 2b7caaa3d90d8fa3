/*
 * Runs one session with the driver process: a writer task sends queued lines to its standard
 * input, while a reader task cuts its standard output into lines and steps a state through hello,
 * snapshot and events. The snapshot is what publishes the session in the channel, where requests
 * find its queue and pending table. Responses come back through that same table. When the output
 * ends, the reader drops the waiting requests, withdraws the session and lets go of its queue
 * sender, in that order.
 */
#include "driver/channel/session.hpp"

#include "driver/channel/wire.hpp"
#include "logging/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <tessaline/json/writer.hpp>

namespace tessaline {

using namespace asio::experimental::awaitable_operators;

namespace {

const Logger& session_log() {
    static const Logger log = log_target("tessaline_core::driver::channel::session");
    return log;
}

// A handshake line never waits: with the queue full or closed it is dropped,
// and the session goes on as if it had been sent.
void queue_handshake_line(const QueueSender<std::string>& outbound, const Outbound& message) {
    (void)outbound.try_send(encode_driver_message(message));
}

void ignore_out_of_turn(const Inbound& message) {
    session_log()->debug("ignoring out-of-turn message from the machine driver: {}", json::write_compact(message));
}

// The slot is moved out under the lock but filled after it is released, since the woken request
// takes the same mutex to erase its id. A response whose id is not waiting is ignored.
void answer_request(const std::shared_ptr<PendingRequests>& pending, inbound::Response response) {
    OneshotSender<DriverAnswer> slot;
    {
        std::lock_guard lock(pending->mutex);
        auto it = pending->waiting.find(response.id);
        if (it == pending->waiting.end()) return;  // given up, or never asked
        slot = std::move(it->second);
        pending->waiting.erase(it);
    }
    // An error wins over a result; with neither, the request succeeds with a null value.
    if (response.error)
        slot.send(DriverAnswer(std::move(*response.error)));
    else
        slot.send(DriverAnswer(std::move(response.result)));
}

void handle_line(DriverChannel& channel, std::uint64_t session, DriverSession& state, std::string_view line,
                 const QueueSender<std::string>& outbound, const std::shared_ptr<PendingRequests>& pending) {
    auto split = split_driver_line(line);
    if (auto* log = std::get_if<driver_line::Log>(&split)) {
        driver_log()->info("{}", log->text);
    } else if (auto* unreadable = std::get_if<driver_line::Unreadable>(&split)) {
        session_log()->warn("unreadable message from the machine driver: {}", unreadable->fault);
    } else {
        // Only protocol messages can change the state; log lines and unreadable ones leave it as
        // it was.
        state = handle_driver_message(channel, session, std::move(state),
                                      std::move(std::get<driver_line::Message>(split).message), outbound, pending);
    }
}

}  // namespace

const Logger& driver_log() {
    static const Logger log = log_target("driver");
    return log;
}

// Each view given to on_line points into the read buffer or the splitter's own store, so it holds
// only during the call; a callback that keeps the text must copy it.
asio::awaitable<void> read_driver_lines(DriverPipe& pipe, const std::function<void(std::string_view)>& on_line) {
    DriverLineSplitter lines;
    std::vector<char> buffer(kDriverReadBuffer);
    for (;;) {
        auto [error, got] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Bytes that arrive together with eof are still fed below, and the next read then ends the
        // loop.
        if (got == 0 || (error && error != asio::error::eof)) {
            // An unfinished last line is handed on only when the stream ended normally; after
            // another error it is dropped.
            if (!error || error == asio::error::eof) lines.finish(on_line);
            co_return;
        }
        lines.feed(std::string_view(buffer.data(), got), on_line);
    }
}

void send_machine_event(DriverChannel& channel, MachineEvent event) { channel.machine_events.send(std::move(event)); }

// Returns the state to use for the next message. A hello counts only while one is awaited, a
// snapshot only once greeted, and other events only once connected. Refusals and responses are
// taken at every stage. Whatever is left is logged and changes nothing.
DriverSession handle_driver_message(DriverChannel& channel, std::uint64_t session, DriverSession state,
                                    Inbound message, const QueueSender<std::string>& outbound,
                                    const std::shared_ptr<PendingRequests>& pending) {
    using Stage = DriverSession::Stage;
    if (auto* hello = std::get_if<inbound::Hello>(&message); hello && state.stage == Stage::AwaitingHello) {
        if (hello->protocol == kDriverProtocol) {
            queue_handshake_line(outbound, outbound::Welcome{});
            return DriverSession{Stage::Greeted, std::move(hello->driver)};
        }
        std::string reason =
            fmt::format("the core speaks driver protocol {}, driver {} speaks {}: install matching versions",
                        kDriverProtocol, hello->driver, hello->protocol);
        session_log()->error("machine driver refused: {}", reason);
        queue_handshake_line(outbound, outbound::Refused{reason});
        // The reason was copied into the queued line above, so it can be moved away here.
        channel.link_state.send_replace(DriverLinkRefused{session, std::move(reason)});
        // No message leads out of this stage, since a hello needs AwaitingHello and a snapshot
        // needs Greeted; a driver that wants another try needs a new session.
        return DriverSession{Stage::Refused, {}};
    }
    if (auto* refused = std::get_if<inbound::Refused>(&message)) {
        session_log()->error("the machine driver refused the core (its protocol {}): {}", refused->protocol,
                             refused->reason);
        channel.link_state.send_replace(DriverLinkRefused{session, std::move(refused->reason)});
        return DriverSession{Stage::Refused, {}};
    }
    if (auto* response = std::get_if<inbound::Response>(&message)) {
        answer_request(pending, std::move(*response));
        return state;
    }
    if (auto* event = std::get_if<inbound::Event>(&message)) {
        if (state.stage == Stage::Greeted && event->event == "snapshot") {
            auto snapshot = decode_driver_snapshot(event->data);
            if (!snapshot) {
                session_log()->warn("unreadable snapshot from the machine driver: {}", snapshot.error());
                // The stage stays Greeted, so a later readable snapshot can still connect the
                // session.
                return state;
            }
            session_log()->info("machine driver {} connected (driver protocol {})", state.driver, kDriverProtocol);
            apply_driver_snapshot(channel, CurrentSession{outbound, pending, session}, std::move(state.driver),
                                  std::move(*snapshot));
            return DriverSession{Stage::Connected, {}};
        }
        if (state.stage == Stage::Connected) {
            auto decoded = decode_machine_event(event->event, event->data);
            // An unknown name or bad data costs only this one event; a second "snapshot" also ends
            // here, as it is not in the name table.
            if (!decoded)
                session_log()->debug("ignoring machine driver event {}: {}", event->event, decoded.error());
            else
                send_machine_event(channel, std::move(*decoded));
            return state;
        }
    }
    ignore_out_of_turn(message);
    return state;
}

// The session is stored before the link state and the event go out, so that whoever reacts to
// either can already send requests on it. The number is read first because current is moved from.
void apply_driver_snapshot(DriverChannel& channel, CurrentSession current, std::string driver, Snapshot snapshot) {
    const std::uint64_t session = current.number;
    {
        std::lock_guard lock(channel.session_mutex);
        channel.current_session = std::move(current);
    }
    channel.link_state.send_replace(DriverLinkConnected{session, driver});
    send_machine_event(channel, machine_event::DriverSnapshot{std::move(driver), std::move(snapshot), session});
}

void end_driver_session(DriverChannel& channel, std::uint64_t session, bool connected) {
    std::optional<CurrentSession> ended;  // released outside the lock
    {
        std::lock_guard lock(channel.session_mutex);
        // The number is compared so that a late end cannot remove a successor: when session 3 ends
        // while 4 is current, 4 stays.
        if (channel.current_session && channel.current_session->number == session)
            ended = std::exchange(channel.current_session, std::nullopt);
    }
    const DriverLinkState link = channel.link_state.get();
    const bool ours = std::visit(
        [&](const auto& state) {
            // The empty state carries no session number. Connected and refused both do, so a
            // refusal by this session is cleared here too.
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, std::monostate>)
                return false;
            else
                return state.session == session;
        },
        link);
    if (ours) channel.link_state.send_replace(DriverLinkState{});
    // Told only for a session whose snapshot was announced, and after the channel has been
    // cleared, so a listener does not find the ended session still current.
    if (connected) send_machine_event(channel, machine_event::DriverGone{session});
}

asio::awaitable<void> driver_stdin_writer_task(DriverPipe stdin_pipe, QueueReceiver<std::string> outbound,
                                               OneshotReceiver<std::monostate> stop) {
    for (;;) {
        auto next = co_await (stop.recv() || outbound.recv());
        if (next.index() == 0) break;  // fired or dropped
        auto& line = std::get<1>(next);
        if (!line) break;  // no sender left
        // The line lives in next until this round ends, which keeps the buffer valid during the
        // write. The stop signal is raced here too, because a driver that does not read its input
        // could hold the write up without end. Note the order: here index 1 is the stop.
        auto written = co_await (asio::async_write(stdin_pipe, asio::buffer(*line), asio::as_tuple(asio::use_awaitable)) ||
                                 stop.recv());
        if (written.index() == 1) break;
        auto [error, bytes] = std::get<0>(written);
        if (error || bytes == 0) break;
    }
    boost::system::error_code ignored;
    stdin_pipe.close(ignored);  // the driver's signal to exit
}

asio::awaitable<void> driver_stdout_reader_task(DriverPipe stdout_pipe, std::shared_ptr<DriverChannel> channel,
                                                QueueSender<std::string> outbound, std::uint64_t session) {
    auto pending = std::make_shared<PendingRequests>();
    DriverSession state;
    // A session refused after it connected had still connected: its end is
    // still told, so that whoever took its snapshot learns it is gone.
    bool connected = false;
    // The lambda refers to locals of this coroutine, which stay alive because the reading is
    // awaited in place.
    co_await read_driver_lines(stdout_pipe, [&](std::string_view line) {
        handle_line(*channel, session, state, line, outbound, pending);
        connected = connected || state.stage == DriverSession::Stage::Connected;
    });
    {
        // Declared before the lock and so destroyed after it is released: the senders die outside
        // the mutex that the woken requests will take.
        std::unordered_map<std::uint64_t, OneshotSender<DriverAnswer>> dropped;  // fail as "went away"
        std::lock_guard lock(pending->mutex);
        dropped.swap(pending->waiting);
    }
    end_driver_session(*channel, session, connected || state.stage == DriverSession::Stage::Connected);
    // The writer stops once no sender is left. Requests still in flight hold copies, so it may run
    // on until they finish.
    outbound = {};
}

// Starts both tasks and returns their handles with the stop sender. The caller must keep that
// sender for as long as the session should run, since dropping it ends the writer just as firing
// it does.
AttachedSession attach_driver_session(const std::shared_ptr<DriverChannel>& channel, DriverPipe stdin_pipe,
                                      DriverPipe stdout_pipe) {
    AttachedSession attached;
    attached.number = channel->session_counter.fetch_add(1) + 1;
    auto [queue_tx, queue_rx] = bounded_queue<std::string>(kDriverOutboundQueue);
    auto [stop_tx, stop_rx] = oneshot<std::monostate>();
    attached.stop = std::move(stop_tx);
    // Taken before stdout_pipe is moved into the reader task; both tasks run on it.
    const auto executor = stdout_pipe.get_executor();
    attached.writer = spawn_task(executor, fmt::format("driver stdin writer {}", attached.number),
                                 driver_stdin_writer_task(std::move(stdin_pipe), std::move(queue_rx), std::move(stop_rx)));
    attached.reader = spawn_task(executor, fmt::format("driver stdout reader {}", attached.number),
                                 driver_stdout_reader_task(std::move(stdout_pipe), channel, std::move(queue_tx),
                                                           attached.number));
    return attached;
}

}  // namespace tessaline
