#include "machine/native/io_thread.hpp"

#include "logging/logging.hpp"
#include "machine/native/service_log.hpp"
#include "machine/native/classify_command.hpp"
#include "machine/native/machine_stop.hpp"

#include <cnc/controller/commands.hpp>

#include <algorithm>
#include <vector>

namespace tessaline::machine {

namespace cc = cnc::controller;
using namespace std::chrono_literals;

namespace {

// How long a flush may keep writing before the loop turns to its channel.
constexpr auto kFlushBudget = 100ms;
// The next pass's wait while output is still queued.
constexpr std::uint64_t kOutputRetryMs = 10;

class SteadyIoClock final : public IoClock {
public:
    std::uint64_t monotonic_ms() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    std::uint64_t unix_ms() override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
    std::expected<IoMessage, RecvError> receive(IoReceiver& channel,
                                                std::optional<std::chrono::milliseconds> wait) override {
        return channel.recv_for(wait ? std::chrono::steady_clock::duration(*wait)
                                     : std::chrono::steady_clock::duration::max());
    }
};

bool is_transient(cnc::io::IoErrorKind kind) {
    return kind == cnc::io::IoErrorKind::TimedOut || kind == cnc::io::IoErrorKind::WouldBlock ||
           kind == cnc::io::IoErrorKind::Interrupted;
}

bool all_acknowledged(const cc::Controller& c) { return c.sender.received >= c.sender.sent; }

// The I/O thread's milliseconds, counted from its start.
class LoopClock {
public:
    explicit LoopClock(IoClock& clock) : clock_(clock), origin_(clock.monotonic_ms()) {}
    cc::Now now() { return {clock_.monotonic_ms() - origin_, clock_.unix_ms()}; }
    IoClock& source() { return clock_; }

private:
    IoClock& clock_;
    std::uint64_t origin_;
};

}  // namespace

std::shared_ptr<IoClock> steady_io_clock() { return std::make_shared<SteadyIoClock>(); }

std::string describe_io_error(const cnc::io::IoError& error) {
    if (!error.message.empty()) return error.message;
    switch (error.kind) {
    case cnc::io::IoErrorKind::NotFound: return "not found";
    case cnc::io::IoErrorKind::InvalidInput: return "invalid input";
    case cnc::io::IoErrorKind::TimedOut: return "timed out";
    case cnc::io::IoErrorKind::WouldBlock: return "the operation would block";
    case cnc::io::IoErrorKind::Interrupted: return "interrupted";
    case cnc::io::IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case cnc::io::IoErrorKind::ConnectionRefused: return "connection refused";
    case cnc::io::IoErrorKind::BrokenPipe: return "broken pipe";
    case cnc::io::IoErrorKind::InvalidData: return "invalid data";
    case cnc::io::IoErrorKind::Other: break;
    }
    return "input/output error";
}

void port_reader_thread(IoSender producer, std::shared_ptr<std::atomic<bool>> closed,
                        std::unique_ptr<cnc::io::ByteReader> reader) {
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    while (!closed->load(std::memory_order_acquire)) {
        auto n = reader->read(buffer);
        if (n && *n > 0) {
            std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
            if (!producer.send_blocking(io::Data{std::move(bytes)})) return;
            continue;
        }
        if (n) {
            (void)producer.send_blocking(io::Failed{});
            return;
        }
        if (is_transient(n.error().kind)) continue;
        (void)producer.send_blocking(io::Failed{std::move(n.error())});
        return;
    }
}

ControllerSnapshot snapshot_controller(const cc::Controller& c) {
    ControllerSnapshot snapshot;
    snapshot.status = c.machine.status;
    snapshot.parser_state = c.machine.parser_state;
    snapshot.settings = c.machine.settings;
    snapshot.sender = cc::sender_status(c.sender);
    snapshot.feeder = cc::feeder_status(c.feeder);
    // The line the machine executes, from where its last report placed it
    // on the run's path.
    snapshot.resume_line = cc::executing_program_line(c);
    snapshot.all_acknowledged = all_acknowledged(c);
    snapshot.holds_stopped_run = cc::machine_holds_stopped_run(c);
    snapshot.workflow = c.workflow;
    snapshot.homing = c.homing.homing;
    snapshot.homed = c.homing.homed;
    return snapshot;
}

void publish_controller_events(cc::Controller& c, SharedControllerSnapshot& snapshot, const LinkInbox& inbox,
                               std::uint64_t link_id) {
    std::deque<cc::ControllerEvent> events;
    events.swap(c.events);
    // Replaced first, so that the snapshot is never older than an event the
    // service has received.
    snapshot.replace(snapshot_controller(c));
    for (auto& event : events) {
        send_to_service(inbox, message::ControllerEvent{link_id, update::Event{std::move(event)}});
    }
}

cnc::io::IoResult<void> flush_port_output(cc::Controller& c, cnc::io::ByteWriter& writer) {
    if (c.output.empty()) return {};
    const auto deadline = std::chrono::steady_clock::now() + kFlushBudget;
    while (!c.output.empty()) {
        auto& chunk = c.output.front();
        auto written = writer.write(chunk);
        if (!written) {
            if (is_transient(written.error().kind)) return {};
            c.output.pop_front();
            return std::unexpected(std::move(written.error()));
        }
        if (*written >= chunk.size()) {
            c.output.pop_front();
        } else {
            chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*written));
        }
        if (!c.output.empty() && std::chrono::steady_clock::now() >= deadline) return {};
    }
    // Not drained here: waiting for the line to carry the bytes out would
    // leave an "ok" that arrives meanwhile unread, and the next program line
    // unwritten, for the whole wait. The port's own queue paces them.
    return {};
}

std::optional<RefusalReason> gate_request(const cc::Controller& c, const ControllerRequest& request) {
    switch (request.gate) {
    case RequestGate::Always: return std::nullopt;
    case RequestGate::Command:
        // The alarm may have come after the hub judged the request.
        if (auto refusal = classify_command(all_acknowledged(c), c.workflow, request.name)) return refusal;
        return classify_in_alarm(c.machine.status.state, request.name);
    case RequestGate::RawWrite: return classify_raw_write(all_acknowledged(c), c.workflow, request.name);
    }
    return std::nullopt;
}

std::expected<void, cnc::io::IoError> machine_io_loop(IoThreadContext& context) {
    cc::Controller& c = context.controller;
    LoopClock clock(*context.clock);
    ReceivedLines received;
    PublishedCopies published;
    bool warned_long_line = false;
    // Set while the machine is brought to a stop before the link ends.
    std::optional<MachineStop> stopping;

    c.link_started(clock.now());
    clear_status_polling(c.poll);
    std::uint64_t next_tick = clock.now().monotonic_ms + kStatusTickMs;

    // Output the port would not take is tried again only after a short
    // pause, so that the messages waiting meanwhile (a stop, a close) are
    // served without a flush of up to 100 ms before each one.
    std::uint64_t retry_output_at = 0;
    // The port first: the next program line leaves before the events of the
    // "ok" that made room for it are handed to the service.
    auto publish_and_flush = [&]() -> cnc::io::IoResult<void> {
        if (!c.output.empty() && clock.now().monotonic_ms >= retry_output_at) {
            auto flushed = flush_port_output(c, *context.writer);
            if (!c.output.empty()) retry_output_at = clock.now().monotonic_ms + kOutputRetryMs;
            if (!flushed) return flushed;
        }
        publish_controller_events(c, *context.snapshot, context.inbox, context.link_id);
        return {};
    };

    // The stop's reset goes out before the link ends: what is still queued
    // when the loop returns never reaches the port.
    auto end_stop = [&](StopEnd end) -> std::expected<void, cnc::io::IoError> {
        finish_machine_stop(c, *stopping, end);
        stopping.reset();
        if (auto flushed = publish_and_flush(); !flushed) return std::unexpected(std::move(flushed.error()));
        return {};
    };

    for (;;) {
        if (auto flushed = publish_and_flush(); !flushed) return std::unexpected(std::move(flushed.error()));

        std::uint64_t deadline = next_tick;
        if (stopping) deadline = std::min(deadline, stopping->deadline_ms);
        if (c.deadlines.hold_check) deadline = std::min(deadline, *c.deadlines.hold_check);
        if (c.deadlines.jog_check) deadline = std::min(deadline, *c.deadlines.jog_check);
        if (published.state_due) deadline = std::min(deadline, *published.state_due);
        std::uint64_t now = clock.now().monotonic_ms;
        std::uint64_t wait = deadline > now ? std::min(deadline - now, kStatusTickMs) : 0;
        if (!c.output.empty()) wait = std::min(wait, retry_output_at > now ? retry_output_at - now : 0);

        auto received_message = clock.source().receive(context.channel, std::chrono::milliseconds(wait));
        if (!received_message) {
            if (received_message.error().kind == RecvErrorKind::Closed) return {};
        } else if (auto* data = std::get_if<io::Data>(&*received_message)) {
            received.append(data->bytes);
            while (auto line = received.next_line()) {
                if (received.cut_a_line() && !warned_long_line) {
                    warned_long_line = true;
                    service_log()->warn("{} sent {} bytes without a line feed; they are taken as one line",
                                        context.port_name, ReceivedLines::kLongestLine);
                }
                if (line->empty()) continue;
                handle_received_line(c, *line, clock.now());
                const bool report = line->front() == '<';
                if (stopping && report && machine_stop_settled(*stopping, c)) return end_stop(StopEnd::Held);
                // A report's change goes to the apps now, not a tick later:
                // a position a tick old is a wrong picture of a moving machine.
                if (c.active()) publish_state_change(c, published, clock.now());
                // The line the report places the machine on goes with it.
                if (c.active() && report && cc::executing_program_line(c) != c.published_executing) {
                    publish_sender_change(c);
                }
                if (auto flushed = publish_and_flush(); !flushed) return std::unexpected(std::move(flushed.error()));
            }
        } else if (auto* command = std::get_if<io::Command>(&*received_message)) {
            ControllerRequest& request = *command->request;
            if (auto refusal = gate_request(c, request)) {
                send_to_service(context.inbox, message::ControllerEvent{
                                                   context.link_id, update::Rejected{std::move(request.origin), *refusal}});
            } else {
                c.feed_owner = std::move(request.owner);
                for (auto& each : request.commands) cc::controller_handle(c, std::move(each), clock.now());
                c.feed_owner.clear();
            }
        } else if (auto* close = std::get_if<io::Close>(&*received_message)) {
            // A second close does not wait for the hold any more.
            if (stopping) return end_stop(StopEnd::CutShort);
            if (!close->stop_machine || !machine_needs_stop(c)) return {};
            stopping = begin_machine_stop(c, context.port_name, clock.now().monotonic_ms);
            if (stopping->settled) return end_stop(StopEnd::CutShort);
        } else if (auto* failed = std::get_if<io::Failed>(&*received_message)) {
            if (failed->error) return std::unexpected(std::move(*failed->error));
            return std::unexpected(
                cnc::io::IoError{cnc::io::IoErrorKind::UnexpectedEof, "the port reported the end of its stream"});
        }

        cc::Now at = clock.now();
        if (stopping && at.monotonic_ms >= stopping->deadline_ms) return end_stop(StopEnd::WaitOver);
        cc::run_due_deadlines(c, at.monotonic_ms);
        if (at.monotonic_ms >= next_tick) {
            while (next_tick <= at.monotonic_ms) next_tick += kStatusTickMs;
            if (c.active()) status_tick(c, published, at);
        }
        // After the tick: the "?" it sends may be what a held change waits for.
        if (published.state_due && at.monotonic_ms >= *published.state_due && c.active()) {
            publish_held_state(c, published, at);
        }
    }
}

void machine_io_thread(IoThreadContext context) {
    std::shared_ptr<LinkEnd> end = context.end;
    {
        auto outcome = machine_io_loop(context);
        context.closed->store(true, std::memory_order_release);
        // A reader waiting for room must not wait for a channel nobody reads.
        context.channel.close();

        cc::Controller& c = context.controller;
        c.link_ended();
        publish_controller_events(c, *context.snapshot, context.inbox, context.link_id);
        if (context.reader.joinable()) context.reader.join();
        // What was written last (a stop, a reset) reaches the machine before
        // the port closes; the writer gives up after about 100 ms.
        (void)context.writer->flush();

        std::optional<cnc::io::IoError> error;
        if (!outcome) error = std::move(outcome.error());
        send_to_service(context.inbox, message::ControllerEvent{context.link_id, update::Closed{std::move(error)}});
        IoThreadContext gone = std::move(context);  // closes the port here, before the end is signalled
    }
    if (end) end->signal();
}

}  // namespace tessaline::machine
