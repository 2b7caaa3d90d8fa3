#pragma once
// The service's blocking jobs on the ports: each lists or opens through the
// provider and posts exactly one message back; and what the service does with
// an opened port before the hub sees it. Run on the blocking pool (the jobs)
// and on the service task (link_opened_port).

#include "machine/native/io_thread.hpp"
#include "machine/native/machine_link.hpp"
#include "machine/native/port_provider.hpp"
#include "native/service/service_message.hpp"

#include <cnc/controller/tool_change.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tessaline::native {

// The blocking list job's body: lists and posts exactly one PortsListed.
void run_port_list_job(const machine::PortLister& list, std::string socket_id, const ServiceInbox& inbox);

// The blocking open job's body: opens and posts exactly one PortOpened.
void run_port_open_job(const machine::PortOpener& open, std::string port, machine::PortOpenOptions options,
                       const ServiceInbox& inbox);

// PortOpened's handling up to the hub: an open error becomes its text; an
// opened transport spends the next link id (even when the split then fails)
// and starts the link, whose reports come to `inbox`.
machine::OpenOutcome link_opened_port(std::uint64_t& link_counter, message::PortOpened& opened,
                                      cnc::controller::ToolChangeOptions tool_change, const ServiceInbox& inbox,
                                      std::shared_ptr<machine::IoClock> clock = machine::steady_io_clock());

}  // namespace tessaline::native
