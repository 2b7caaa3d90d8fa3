#pragma once
// The machine service's inbox. Nothing outside the service task touches the
// hub: app sockets, HTTP routes, the pairing watch, the reconnection task,
// the machine I/O threads and the blocking jobs each post one ServiceMessage
// and, when they need an answer, wait on the reply they put inside it.
//
// A message owns everything it carries (texts, JSON values, boxed results,
// reply ends, acknowledgements, inbox tokens); all of it is released when the
// service has applied the message or when it is dropped undelivered, so a
// poster whose message is dropped sees its reply end closed.

#include "machine/native/boxed.hpp"
#include "machine/native/machine_link.hpp"
#include "machine/native/pending_types.hpp"
#include "machine/config/machine_config.hpp"
#include "runtime/channel.hpp"

#include <cnc/controller/serial.hpp>
#include <cnc/controller/transport.hpp>
#include <tessaline/job/planner.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline::machine {

// The identity of one app socket connection.
struct AppSocket {
    std::string socket_id;  // the socket.io id; the service's key for the socket
    std::string device_id;  // the paired device's
    std::string device_name;

    friend bool operator==(const AppSocket&, const AppSocket&) = default;
};

// Answers the app event that caused a message, once, with the answer's
// arguments. It may be dropped uncalled: the app then gets no answer.
using Acknowledgement = std::move_only_function<void(json::Array)>;

// Held by a socket's message while it waits in the inbox; the socket
// endpoint counts a socket's waiting messages with it and stops reading a
// socket that has too many. Released with the message, applied or dropped.
class InboxToken {
public:
    InboxToken() = default;
    explicit InboxToken(std::move_only_function<void()> release) : release_(std::move(release)) {}
    InboxToken(InboxToken&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    InboxToken& operator=(InboxToken&& other) noexcept {
        if (this != &other) {
            reset();
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    ~InboxToken() { reset(); }

    void reset() {
        if (auto release = std::exchange(release_, nullptr)) release();
    }

private:
    std::move_only_function<void()> release_;
};

// One entry of a port provider's list.
using PortEntry = cnc::controller::ListedPort;

// The device a job creation came from.
struct RequestingDevice {
    std::string id;
    std::string name;
    friend bool operator==(const RequestingDevice&, const RequestingDevice&) = default;
};

// The HTTP answer to a job creation: the success body, or a refusal the
// route turns into its error answer.
struct HttpRefusal {
    std::uint16_t status = 500;
    std::string message;
    friend bool operator==(const HttpRefusal&, const HttpRefusal&) = default;
};
using CreateJobAnswer = std::expected<json::Value, HttpRefusal>;

// The kinds, in the order of their numbers (the variant's index).
namespace message {

struct SocketConnected {  // 0
    AppSocket socket;
    std::shared_ptr<socketio::SocketHandle> handle;
};
struct SocketGone {  // 1
    std::string socket_id;
};
struct ListPorts {  // 2
    std::string socket_id;
    InboxToken token;
};
struct OpenPort {  // 3
    std::string port;
    std::optional<AppSocket> socket;  // none when the reconnection task asks
    json::Value options;              // the app's options object, else null
    Acknowledgement ack;
    InboxToken token;
};
struct ClosePort {  // 4
    AppSocket socket;
    std::string port;
    Acknowledgement ack;
    InboxToken token;
};
struct ForgetMachine {  // 5
    AppSocket socket;
    std::string port;
    Acknowledgement ack;
    InboxToken token;
};
struct Command {  // 6
    AppSocket socket;
    std::string port;
    std::string command;
    json::Array arguments;  // the event's arguments after the command name
    Acknowledgement ack;
    InboxToken token;
};
struct Write {  // 7
    AppSocket socket;
    std::string port;
    std::string data;
    bool newline = false;  // "writeln"
    InboxToken token;
};
struct CreateJob {  // 8
    std::string port;
    std::string job_name;
    std::optional<RequestingDevice> device;
    json::Value context;
    std::shared_ptr<job::ProgramHandle> program;
    OneshotSender<CreateJobAnswer> reply;
};
struct JobRequest {  // 9
    AppSocket socket;
    std::string event;  // "job:create", "job:update", "job:check", "job:start", "job:unload", "job:resumePlan", "job:startFrom"
    json::Value argument;
    Acknowledgement ack;
    InboxToken token;
};
struct ProductBuilt {  // 10
    Boxed<hub::ProductBuildResult> result;
};
struct ProgramPrepared {  // 11
    Boxed<hub::ProgramPreparationResult> result;
};
struct ProgramAnalysed {  // 12
    Boxed<hub::ProgramAnalysisResult> result;
};
struct MachineSettingsChanged {  // 13
    json::Value settings;  // as the route sent it
};
struct ToolChanged {};     // 14
struct JobEvent {          // 15
    json::Value event;
};
struct PairingChanged {};  // 16
struct PortOpened {        // 17
    std::string port;
    PortOpenOptions options;
    cnc::io::IoResult<std::unique_ptr<cnc::controller::Transport>> outcome;
};
struct PortsListed {  // 18
    std::string socket_id;
    cnc::io::IoResult<std::vector<PortEntry>> outcome;
};
struct ControllerEvent {  // 19
    std::uint64_t link_id = 0;
    ControllerUpdate update;
};
struct EstimateReady {  // 20
    std::uint64_t request = 0;
    std::optional<job::Estimate> estimate;
};
struct ResumePlanned {  // 21
    Boxed<hub::ResumePlanResult> result;
};
struct RunProvenance {  // 22
    Boxed<hub::RunProvenanceResult> result;
};
struct SuspendQuery {  // 23
    OneshotSender<bool> reply;
};
struct HostSuspended {  // 24
    bool suspended = false;
    OneshotSender<std::monostate> reply;
};

}  // namespace message

using ServiceMessage =
    std::variant<message::SocketConnected, message::SocketGone, message::ListPorts, message::OpenPort,
                 message::ClosePort, message::ForgetMachine, message::Command, message::Write, message::CreateJob,
                 message::JobRequest, message::ProductBuilt, message::ProgramPrepared, message::ProgramAnalysed,
                 message::MachineSettingsChanged, message::ToolChanged, message::JobEvent, message::PairingChanged,
                 message::PortOpened, message::PortsListed, message::ControllerEvent, message::EstimateReady,
                 message::ResumePlanned, message::RunProvenance, message::SuspendQuery, message::HostSuspended>;

enum class ServiceMessageKind : std::uint8_t {
    SocketConnected = 0,
    SocketGone,
    ListPorts,
    OpenPort,
    ClosePort,
    ForgetMachine,
    Command,
    Write,
    CreateJob,
    JobRequest,
    ProductBuilt,
    ProgramPrepared,
    ProgramAnalysed,
    MachineSettingsChanged,
    ToolChanged,
    JobEvent,
    PairingChanged,
    PortOpened,
    PortsListed,
    ControllerEvent,
    EstimateReady,
    ResumePlanned,
    RunProvenance,
    SuspendQuery,
    HostSuspended,
};

inline ServiceMessageKind message_kind(const ServiceMessage& message) {
    return static_cast<ServiceMessageKind>(message.index());
}

// The inbox: unbounded, many posters, the service task its one reader.
using ServiceInbox = QueueSender<ServiceMessage>;
using ServiceInboxReceiver = QueueReceiver<ServiceMessage>;
std::pair<ServiceInbox, ServiceInboxReceiver> service_inbox();

// Moves the message into the inbox without waiting, from any thread. Once
// the service has stopped the message is dropped with all it owns (DEBUG
// "the machine service has stopped").
void send_to_service(const ServiceInbox& inbox, ServiceMessage message);

}  // namespace tessaline::machine
