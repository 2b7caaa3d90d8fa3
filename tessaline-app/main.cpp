// The tray program tessaline-app: the server in-process, shown as a status
// icon with a menu.

#include "gtk_toolkit.hpp"
#include "tray/desktop.hpp"

#include <csignal>

int main(int argc, char** argv) {
    // A write to a driver that has gone must end that writer, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    return tessaline::tray::app_main(argc, argv, tessaline::tray::make_gtk_toolkit, {});
}
