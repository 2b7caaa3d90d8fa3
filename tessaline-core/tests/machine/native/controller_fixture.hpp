/*
 * Wraps a controller whose link has already started, so tests can set the time, send commands and
 * collect the results without a thread or a port. Output and events pile up in the controller
 * until a take function empties them.
 */
#pragma once
// A controller as the machine I/O thread holds it, with the time passed in
// by the test.

#include <cnc/controller/commands.hpp>
#include <cnc/controller/controller.hpp>

#include <deque>
#include <string>
#include <vector>

namespace tessaline::machine::testing {

struct ControllerFixture {
    cnc::controller::Controller c = cnc::controller::new_machine_controller(cnc::controller::ToolChangePause{});
    cnc::controller::Now now{1000, 1'700'000'000'000};

    ControllerFixture() { c.link_started(now); }

    void at(std::uint64_t ms) {
        // The wall clock moves first, because the step is measured from the old monotonic time:
        // at(1500) after 1000 adds 500 to both.
        now.unix_ms += ms - now.monotonic_ms;
        now.monotonic_ms = ms;
    }
    void handle(cnc::controller::ControllerCommand command) { cnc::controller::controller_handle(c, std::move(command), now); }

    std::vector<std::string> take_output() {
        std::vector<std::string> texts;
        for (auto& chunk : c.output) texts.emplace_back(chunk.begin(), chunk.end());
        c.output.clear();
        return texts;
    }
    std::deque<cnc::controller::ControllerEvent> take_events() {
        std::deque<cnc::controller::ControllerEvent> events;
        events.swap(c.events);
        return events;
    }
    template <class E>
    std::vector<E> take_events_of() {
        // Empties the whole event queue, so events of other types are dropped and cannot be
        // fetched afterwards.
        std::vector<E> found;
        for (auto& event : take_events()) {
            if (auto* e = std::get_if<E>(&event)) found.push_back(std::move(*e));
        }
        return found;
    }
};

}  // namespace tessaline::machine::testing
