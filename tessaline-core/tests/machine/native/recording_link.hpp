#pragma once
// A link with no port behind it, for tests of what stands above the I/O
// thread: it keeps the commands sent to it (when given a list), counts its
// closes and remembers how long it was asked to wait for its end.

#include "machine/native/machine_link.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tessaline::machine {

class RecordingLink final : public MachineLink {
public:
    RecordingLink() = default;
    explicit RecordingLink(std::shared_ptr<std::vector<ControllerRequest>> sent) : sent_(std::move(sent)) {}

    bool send_command(ControllerRequest request) override {
        if (sent_) sent_->push_back(std::move(request));
        return true;
    }
    void close() override { ++closes; }
    bool wait_ended(std::chrono::milliseconds limit) override {
        waited = limit;
        return true;
    }

    std::atomic<int> closes{0};
    std::optional<std::chrono::milliseconds> waited;

private:
    std::shared_ptr<std::vector<ControllerRequest>> sent_;
};

}  // namespace tessaline::machine
