/*
 * Carries a port request through its stages: a job calls the provider and posts the result to the
 * inbox, and link_opened_port later turns that result into a started link or an error.
 */
#include "native/service/port_jobs.hpp"

#include "machine/native/port_open.hpp"

namespace tessaline::native {

void run_port_list_job(const machine::PortLister& list, std::string socket_id, const ServiceInbox& inbox) {
    send_to_service(inbox, message::PortsListed{std::move(socket_id), list()});
}

void run_port_open_job(const machine::PortOpener& open, std::string port, machine::PortOpenOptions options,
                       const ServiceInbox& inbox) {
    auto outcome = open(port, options);
    // The port and options are given up only here, after the open has used them.
    send_to_service(inbox, message::PortOpened{std::move(port), std::move(options), std::move(outcome)});
}

machine::OpenOutcome link_opened_port(std::uint64_t& link_counter, message::PortOpened& opened,
                                      cnc::controller::ToolChangeOptions tool_change, const ServiceInbox& inbox,
                                      std::shared_ptr<machine::IoClock> clock) {
    // Leaves before the counter moves: with the counter at 4, a failed open keeps it at 4 and an
    // opened port's link gets 5.
    if (!opened.outcome) return machine::describe_io_error(opened.outcome.error());
    std::uint64_t link_id = ++link_counter;
    auto started = machine::start_machine_link(machine::LinkStart{
        opened.port, std::move(*opened.outcome), std::move(tool_change), link_inbox(inbox), link_id, std::move(clock)});
    if (!started) return std::move(started.error());
    return std::move(*started);
}

}  // namespace tessaline::native
