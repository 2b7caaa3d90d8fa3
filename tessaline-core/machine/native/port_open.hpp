#pragma once
// Opening a port: the controller type is checked at once, the provider's
// open runs as a blocking job of the service (native/service/port_jobs.hpp),
// and an opened transport becomes a link: its Controller, the shared
// snapshot, the I/O channel, the port reader thread (started first) and the
// machine I/O thread.

#include "machine/native/io_thread.hpp"
#include "machine/native/machine_link.hpp"
#include "machine/native/port_provider.hpp"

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

// What a link is started with.
struct LinkStart {
    std::string port_name;
    std::unique_ptr<cnc::controller::Transport> transport;
    cnc::controller::ToolChangeOptions tool_change;
    LinkInbox inbox;
    std::uint64_t link_id = 0;
    std::shared_ptr<IoClock> clock = steady_io_clock();
};

// Splits the transport and starts both threads; the failure text when the
// split or a thread start fails (nothing then runs for the port).
std::expected<LinkBundle, std::string> start_machine_link(LinkStart start);

}  // namespace tessaline::machine
