#pragma once
// The records that pass between the machine service and one open port's
// machine I/O thread: what the hub asks (ControllerRequest, through the
// MachineLink into the I/O channel), what the thread reports back
// (ControllerUpdate, posted through the LinkInbox the service hands down) and
// the copy of the controller's state that the hub reads at any time
// (ControllerSnapshot).

#include "machine/native/boxed.hpp"
#include "runtime/channel.hpp"

#include <cnc/controller/commands.hpp>
#include <cnc/controller/controller.hpp>
#include <cnc/controller/controller_error.hpp>
#include <cnc/controller/transport.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline::hub {
// Who asked for a controller request and how to answer (native/hub/hub_records.hpp):
// the link carries it boxed and hands it back untouched, so the machine floor
// never sees inside it.
struct CommandOrigin;
using RequestOrigin = CommandOrigin;
}  // namespace tessaline::hub

namespace tessaline::machine {

// Which gate the I/O thread puts a request behind, judged on the controller's
// own state when the request arrives.
enum class RequestGate : std::uint8_t {
    Always = 0,    // applied unconditionally
    Command = 1,   // an app command by name (classify_command)
    RawWrite = 2,  // raw text written by an app
};

// The refusals a gate gives, as the reason byte of a Rejected update.
using RefusalReason = cnc::controller::CommandRefusal;

// What the hub asks of the I/O thread in one message.
struct ControllerRequest {
    RequestGate gate = RequestGate::Always;
    std::string name;  // the command name (Command gate) or the raw text (RawWrite gate)
    std::vector<cnc::controller::ControllerCommand> commands;
    Boxed<hub::RequestOrigin> origin;  // handed back untouched in a refusal; may be empty
    // The app that asks (its socket), empty for the server's own requests:
    // the lines the commands queue carry it.
    std::string owner{};
};

// ---------------------------------------------------------------------------
// The I/O channel: the reader thread and every holder of the link produce,
// the I/O thread consumes.

namespace io {
struct Data {
    std::vector<std::uint8_t> bytes;  // one read, 1 to 4096 bytes
};
struct Command {
    std::unique_ptr<ControllerRequest> request;
};
struct Close {
    // The server ends: whatever the machine runs is brought to a stop first.
    bool stop_machine = false;
};
struct Failed {
    std::optional<cnc::io::IoError> error;  // none: the port reported end of stream
};
}  // namespace io

using IoMessage = std::variant<io::Data, io::Command, io::Close, io::Failed>;

inline constexpr std::size_t kIoChannelCapacity = 1024;
using IoSender = QueueSender<IoMessage>;
using IoReceiver = QueueReceiver<IoMessage>;

// ---------------------------------------------------------------------------
// The I/O thread's reports, each posted as one ControllerEvent.

namespace update {
struct Event {
    cnc::controller::ControllerEvent event;
};
struct Rejected {
    Boxed<hub::RequestOrigin> origin;
    RefusalReason reason = RefusalReason::JobRunning;
};
struct Closed {
    std::optional<cnc::io::IoError> error;  // none: a normal end (Close, every producer gone)
};
}  // namespace update

using ControllerUpdate = std::variant<update::Event, update::Rejected, update::Closed>;

namespace message {
// One report of the link numbered `link_id`; the service's inbox carries it
// as a message of its own (native/service/service_message.hpp).
struct ControllerEvent {
    std::uint64_t link_id = 0;
    ControllerUpdate update;
};
}  // namespace message

// The service's inbox as a link's threads reach it, handed down by the
// service (the inbox is a floor above): posting never waits, from any thread,
// and once the service has stopped a report is dropped with what it carries.
using LinkInbox = std::function<void(message::ControllerEvent)>;

inline void send_to_service(const LinkInbox& inbox, message::ControllerEvent event) {
    if (inbox) inbox(std::move(event));
}

// ---------------------------------------------------------------------------
// The shared copy of the controller's state.

struct ControllerSnapshot {
    cnc::controller::StatusReport status = cnc::controller::default_status_report();
    cnc::controller::ParserState parser_state = cnc::controller::default_parser_state();
    cnc::controller::SettingsMap settings;
    cnc::controller::SenderSnapshot sender;
    cnc::controller::FeederSnapshot feeder;
    std::uint64_t resume_line = 0;
    bool all_acknowledged = true;  // the sender's received count is at least its sent count
    bool holds_stopped_run = false;  // lines of a stopped run may still be in the machine
    cnc::controller::WorkflowState workflow = cnc::controller::WorkflowState::Idle;
    bool homing = false;
    bool homed = false;

    friend bool operator==(const ControllerSnapshot&, const ControllerSnapshot&) = default;
};

// Written by the I/O thread alone, read by the service and the hub; the lock
// is held only to replace or copy the snapshot.
class SharedControllerSnapshot {
public:
    explicit SharedControllerSnapshot(ControllerSnapshot initial) : snapshot_(std::move(initial)) {}

    ControllerSnapshot read() const {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }
    void replace(ControllerSnapshot next) {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(next);
    }

private:
    mutable std::mutex mutex_;
    ControllerSnapshot snapshot_;
};

// ---------------------------------------------------------------------------
// The service's handle of one open link.

// Set by the I/O thread as its last act, once it has closed the port and
// joined its reader: the server waits for it before it exits.
class LinkEnd {
public:
    void signal() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    // True when the thread ended within the limit.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

class MachineLink {
public:
    virtual ~MachineLink() = default;
    // Queues the request for the I/O thread, waiting while the channel is
    // full; false (and the request is dropped) once the thread has ended.
    virtual bool send_command(ControllerRequest request) = 0;
    // Asks the I/O thread to end the link; a link already ended ignores it.
    virtual void close() = 0;
    // The same for the server's own end: the I/O thread first brings a
    // running machine to a stop (machine_stop.hpp), then ends the link.
    virtual void stop_machine_and_close() { close(); }
    // Waits at most `limit` for the I/O thread to have closed the port and
    // ended; true when it has.
    virtual bool wait_ended(std::chrono::milliseconds limit) = 0;
};

// The link over a producer of the I/O channel and the thread's end.
std::unique_ptr<MachineLink> make_machine_link(IoSender producer, std::shared_ptr<LinkEnd> end);

// What the hub keeps of a port that opened.
struct LinkBundle {
    std::unique_ptr<MachineLink> link;
    std::shared_ptr<SharedControllerSnapshot> snapshot;
    std::uint64_t link_id = 0;
};

// The outcome of an opening as the hub receives it: the link, or the
// failure text the apps are told.
using OpenOutcome = std::variant<std::string, LinkBundle>;

}  // namespace tessaline::machine
