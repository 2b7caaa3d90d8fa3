/*
 * Runs two event loops side by side: the pairing service lives on a loop with its own thread,
 * while the task under test runs on the calling thread until it is done. A test calls start first,
 * since the handles and the member checks need the service, then scripts the relay and runs a task
 * with those handles. Afterwards it looks at what the relay received and which registrations the
 * service still holds.
 */
#pragma once
// A pairing service with devices registered for pushes and Live Activities,
// on a runtime of its own, and a way to run one task of the push code.

#include "pairing/service.hpp"
#include "push/push_send.hpp"
#include "pairing/push_registration.hpp"
#include "tests/job/store_testing.hpp"
#include "tests/push/fake_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <tessaline/json/reader.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <thread>

namespace tessaline::push::testing {

// A valid key, 32 bytes in padded base64, so that encryption succeeds for the devices that use it.
inline const std::string kDeviceKey = encode_base64(std::string(32, '\x07'));

struct Device {
    std::string id;
    std::string push;      // the "push" member's JSON, or empty
    std::string activity;  // the "activity" member's JSON, or empty
};

// The events argument is raw JSON and is pasted in unquoted. When it is empty the member is left
// out, which is not the same as an empty object.
inline std::string relay_push(std::string_view ticket, std::string_view events = "") {
    std::string text = R"({"relayUrl":"https://relay.test","ticket":")" + std::string(ticket) + R"(","key":")" +
                       kDeviceKey + "\"";
    if (!events.empty()) text += R"(,"events":)" + std::string(events);
    return text + "}";
}

class PushFixture : public ::testing::Test {
protected:
    // The service is released while its loop still runs, then the loop is told to finish. The
    // thread member joins after this body, and without the stop that join could wait on pending
    // work forever.
    ~PushFixture() override {
        pairing.reset();
        work.reset();
        pairing_io.stop();
    }

    void start(const std::vector<Device>& devices) {
        pairing::CoreState core;
        core.secret = std::string(64, 'a');
        core.server_id = "00000000-0000-4000-8000-000000000000";
        for (const auto& d : devices) {
            pairing::PairedDevice device{d.id, "Phone " + d.id, "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}};
            // An empty string leaves the member out altogether, so the device counts as not
            // registered for it.
            if (!d.push.empty()) device.other["push"] = *json::parse(d.push);
            if (!d.activity.empty()) device.other["activity"] = *json::parse(d.activity);
            core.paired_devices.push_back(std::move(device));
        }
        pairing = pairing::start_pairing(std::move(core), dir.path() / "tessaline-core.json",
                                         [] { return std::int64_t{1'767'225'600'000}; }, pairing_io.get_executor());
    }

    PushHandles handles() { return PushHandles{relay.transport(), pairing}; }
    // Gives up the fixture's own reference, so has_member must not be called afterwards.
    void stop_pairing() { pairing.reset(); }

    // Without an inner name the member itself is enough. An unknown device gives false too, just
    // like a missing member.
    bool has_member(std::string_view device, std::string_view member, std::string_view inner = "") {
        for (const auto& d : pairing->paired_devices()) {
            if (d.device_id != device) continue;
            auto it = d.other.find(member);
            if (it == d.other.end()) return false;
            return inner.empty() || it->second.find(inner) != nullptr;
        }
        return false;
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        // A new loop for each task: run returns when the task has nothing left to do, so the
        // future is ready by then. An exception from the task comes out of get.
        boost::asio::io_context io;
        auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.run();
        return result.get();
    }

    tessaline::testing::TempDir dir;
    boost::asio::io_context pairing_io;
    // Keeps the loop from returning while it is idle. It is declared before the thread so that the
    // guard exists when the thread enters run.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{pairing_io.get_executor()};
    std::jthread pairing_thread{[this] { pairing_io.run(); }};
    std::shared_ptr<pairing::PairingService> pairing;
    FakeRelay relay;
};

}  // namespace tessaline::push::testing
