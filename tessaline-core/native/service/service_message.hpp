#pragma once
// The machine service's inbox. Nothing outside the service task touches the
// hub: app sockets, HTTP routes, the pairing watch, the reconnection task,
// the machine I/O threads and the blocking jobs each post one ServiceMessage
// and, when they need an answer, wait on the reply they put inside it.
//
// A message owns everything it carries (texts, JSON values, the results of
// blocking jobs, reply ends, acknowledgements, inbox tokens); all of it is
// released when the service has applied the message or when it is dropped
// undelivered, so a poster whose message is dropped sees its reply end closed.

#include "job/program_store.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/native/machine_link.hpp"
#include "machine/native/port_provider.hpp"
#include "native/hub/work_lists.hpp"
#include "native/service/message_parts.hpp"
#include "runtime/channel.hpp"

#include <cnc/controller/serial.hpp>
#include <cnc/controller/transport.hpp>
#include <tessaline/job/planner.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessaline::socketio {
class SocketHandle;  // socketio/server.hpp: sends to one app socket and disconnects it
}

namespace tessaline::native {

// A blocking job's result is held by pointer, so that the inbox's messages
// stay small whatever the job carries back.
namespace message {

struct SocketConnected {
    AppSocket socket;
    std::shared_ptr<socketio::SocketHandle> handle;
};
struct SocketGone {
    std::string socket_id;
};
struct ListPorts {
    std::string socket_id;
    InboxToken token;
};
struct OpenPort {
    std::string port;
    std::optional<AppSocket> socket;  // none when the reconnection task asks
    json::Value options;              // the app's options object, else null
    Acknowledgement ack;
    InboxToken token;
};
struct ClosePort {
    AppSocket socket;
    std::string port;
    Acknowledgement ack;
    InboxToken token;
};
struct ForgetMachine {
    AppSocket socket;
    std::string port;
    Acknowledgement ack;
    InboxToken token;
};
struct Command {
    AppSocket socket;
    std::string port;
    std::string command;
    json::Array arguments;  // the event's arguments after the command name
    Acknowledgement ack;
    InboxToken token;
};
struct Write {
    AppSocket socket;
    std::string port;
    std::string data;
    bool newline = false;  // "writeln"
    InboxToken token;
};
struct CreateJob {
    std::string port;
    std::string job_name;
    std::optional<RequestingDevice> device;
    json::Value context;
    std::shared_ptr<job::ProgramHandle> program;
    OneshotSender<CreateJobAnswer> reply;
};
struct JobRequest {
    AppSocket socket;
    std::string event;  // "job:create", "job:update", "job:check", "job:start", "job:unload", "job:resumePlan", "job:startFrom"
    json::Value argument;
    Acknowledgement ack;
    InboxToken token;
};
struct ProductBuilt {
    std::unique_ptr<hub::ProductBuildResult> result;
};
struct ProgramPrepared {
    std::unique_ptr<hub::ProgramPreparationResult> result;
};
struct ProgramAnalysed {
    std::unique_ptr<hub::ProgramAnalysisResult> result;
};
struct MachineSettingsChanged {
    json::Value settings;  // as the route sent it
};
struct ToolChanged {};
struct JobEvent {
    json::Value event;
};
struct PairingChanged {};
struct PortOpened {
    std::string port;
    machine::PortOpenOptions options;
    cnc::io::IoResult<std::unique_ptr<cnc::controller::Transport>> outcome;
};
struct PortsListed {
    std::string socket_id;
    machine::PortList outcome;
};
// What a link's I/O thread reports (machine/native/machine_link.hpp).
using ControllerEvent = machine::message::ControllerEvent;
struct EstimateReady {
    std::uint64_t request = 0;
    std::optional<job::Estimate> estimate;
};
struct ResumePlanned {
    std::unique_ptr<hub::ResumePlanResult> result;
};
struct RunProvenance {
    std::unique_ptr<hub::RunProvenanceResult> result;
};
struct SuspendQuery {
    OneshotSender<bool> reply;
};
struct HostSuspended {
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

// The inbox: unbounded, many posters, the service task its one reader.
using ServiceInbox = QueueSender<ServiceMessage>;
using ServiceInboxReceiver = QueueReceiver<ServiceMessage>;
std::pair<ServiceInbox, ServiceInboxReceiver> service_inbox();

// Moves the message into the inbox without waiting, from any thread. Once
// the service has stopped the message is dropped with all it owns (DEBUG
// "the machine service has stopped").
void send_to_service(const ServiceInbox& inbox, ServiceMessage message);

// The inbox as a link's threads post to it (machine::LinkInbox).
machine::LinkInbox link_inbox(ServiceInbox inbox);

}  // namespace tessaline::native
