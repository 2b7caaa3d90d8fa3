/*
 * Brings up one link: the transport is split, its reading half goes to the reader thread and its
 * writing half, with the controller, to the I/O thread. The caller gets back only a channel
 * producer, the shared snapshot and the end signal, and never touches the controller. A failure
 * comes back as text, with no thread left running.
 */
#include "machine/native/port_open.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tessaline::machine {

namespace cc = cnc::controller;

// Letter case is ignored for ASCII only, whatever the locale: GRBL passes, while grblHAL fails on
// its length.
bool is_grbl_controller_type(std::string_view type) {
    constexpr std::string_view kGrbl = "grbl";
    if (type.size() != kGrbl.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char ch = type[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != kGrbl[i]) return false;
    }
    return true;
}

std::string unsupported_controller_text(std::string_view type) {
    return fmt::format("Not supported controller: {}", type);
}

std::expected<LinkBundle, std::string> start_machine_link(LinkStart start) {
    // Filled from a controller made just for this, so readers find a complete state before the I/O
    // thread first replaces it.
    auto snapshot = std::make_shared<SharedControllerSnapshot>(snapshot_controller(cc::new_machine_controller({})));
    cc::Controller controller = cc::new_machine_controller(std::move(start.tool_change));

    auto halves = cc::split(std::move(start.transport));
    if (!halves) return std::unexpected(describe_io_error(halves.error()));

    auto [producer, channel] = bounded_queue<IoMessage>(kIoChannelCapacity);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<LinkEnd>();

    IoThreadContext context;
    context.port_name = start.port_name;
    context.controller = std::move(controller);
    context.writer = std::move(halves->writer);
    context.channel = std::move(channel);
    context.snapshot = snapshot;
    context.inbox = start.inbox;
    context.link_id = start.link_id;
    context.closed = closed;
    context.clock = std::move(start.clock);
    context.end = end;
    try {
        // Whoever drops a reader that still runs stops it at its next read:
        // the I/O thread joins it at the link's end, a failed start here.
        context.reader = std::jthread([producer, closed, reader = std::move(halves->reader)](std::stop_token stop) mutable {
            // The callback holds `closed` by reference, so the next line passes a copy of the
            // pointer and does not move it.
            std::stop_callback stopping(stop, [&closed] { closed->store(true, std::memory_order_release); });
            port_reader_thread(std::move(producer), closed, std::move(reader));
        });
        // Detached, so LinkEnd is the way to wait for this thread. If it cannot start, the moved
        // context is destroyed, and its jthread requests the stop and joins the reader before the
        // error is returned.
        std::thread(machine_io_thread, std::move(context)).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(fmt::format("cannot start the threads of {}: {}", start.port_name, error.what()));
    }
    return LinkBundle{make_machine_link(std::move(producer), std::move(end)), std::move(snapshot), start.link_id};
}

}  // namespace tessaline::machine
