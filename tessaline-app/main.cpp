// The tray program tessaline-app: the server in-process, shown as a status
// icon with a menu.

#include "gtk_toolkit.hpp"
#include "platform/quit_event.hpp"
#include "tray/desktop.hpp"

#include <csignal>
#include <memory>

namespace {

// Held for the process's life: the program never closes the event.
tessaline::tray::QuitEventProbe open_quit_event() {
    auto event = tessaline::platform::QuitEvent::create_or_open();
    if (!event) return {};
    auto held = std::make_shared<tessaline::platform::QuitEvent>(std::move(*event));
    static std::shared_ptr<tessaline::platform::QuitEvent> kept = held;
    return [held] { return held->is_set(); };
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a driver that has gone must end that writer, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    return tessaline::tray::app_main(argc, argv, tessaline::tray::make_gtk_toolkit, open_quit_event);
}
