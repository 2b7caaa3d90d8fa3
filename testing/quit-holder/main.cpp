// A stand-in for the tray program in the update task's tests: it holds the
// machine-wide quit event as the tray program does, prints "holding" once it
// does, and exits when the event is set; with --ignore it never exits on its
// own. It dies with the process that started it, so a failed test leaves no
// program behind.
//
//   tessaline-quit-holder [--ignore]

#include "platform/quit_event.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <csignal>
#include <sys/prctl.h>

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const bool ignore = argc > 1 && std::strcmp(argv[1], "--ignore") == 0;
    auto event = tessaline::platform::QuitEvent::create_or_open();
    if (!event) {
        std::fprintf(stderr, "tessaline-quit-holder: cannot hold the quit event\n");
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) {
        if (!ignore && event->is_set()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
