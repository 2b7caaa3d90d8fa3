#pragma once
// Opening a port: the controller type is checked at once, the provider's
// open runs as a blocking job that posts PortOpened, and an opened transport
// becomes a link: its Controller, the shared snapshot, the I/O channel, the
// port reader thread (started first) and the machine I/O thread.

#include "machine/native/io_thread.hpp"
#include "machine/native/machine_link.hpp"
#include "machine/native/port_provider.hpp"
#include "machine/native/service_message.hpp"

#include <cnc/controller/tool_change.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessaline::machine {

// "grbl" in any ASCII letter case.
bool is_grbl_controller_type(std::string_view type);

// "Not supported controller: {}"
std::string unsupported_controller_text(std::string_view type);

// The blocking open job's body: opens and posts exactly one PortOpened.
void run_port_open_job(const PortOpener& open, std::string port, PortOpenOptions options, const ServiceInbox& inbox);

// What a link is started with.
struct LinkStart {
    std::string port_name;
    std::unique_ptr<cnc::controller::Transport> transport;
    cnc::controller::ToolChangeOptions tool_change;
    ServiceInbox inbox;
    std::uint64_t link_id = 0;
    std::shared_ptr<IoClock> clock = steady_io_clock();
};

// Splits the transport and starts both threads; the failure text when the
// split or a thread start fails (nothing then runs for the port).
std::expected<LinkBundle, std::string> start_machine_link(LinkStart start);

// PortOpened's handling up to the hub: an open error becomes its text; an
// opened transport spends the next link id (even when the split then fails)
// and starts the link.
OpenOutcome link_opened_port(std::uint64_t& link_counter, message::PortOpened& opened,
                             cnc::controller::ToolChangeOptions tool_change, const ServiceInbox& inbox,
                             std::shared_ptr<IoClock> clock = steady_io_clock());

}  // namespace tessaline::machine
