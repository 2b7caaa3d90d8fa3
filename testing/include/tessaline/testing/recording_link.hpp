#pragma once
// A machine link with no port behind it, for the core's tests of what stands
// above the I/O thread (the hub, the machine service and its loop): it keeps
// what is sent to it in a record it shares with the test, which keeps the
// record after the link's holder has dropped the link; it counts its closes,
// remembers how long it was asked to wait for its end, and refuses every send
// once told to, as a link whose I/O thread is gone does. Also the command a
// test sends through it when any command that asks for an answer will do.
// Only the core's tests include it: it stands on the core's link and records.

#include "machine/native/machine_link.hpp"
#include "native/hub/hub_records.hpp"

#include <cnc/controller/commands.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::testing {

// One request as the link received it.
struct SentRequest {
    machine::RequestGate gate = machine::RequestGate::Always;
    std::string name;
    std::vector<cnc::controller::ControllerCommand> commands;
    std::optional<hub::CommandOrigin> origin;
    std::string owner{};
};

// What a RecordingLink saw. The closes may be counted on the service's
// thread while the test reads them.
struct LinkRecord {
    std::vector<SentRequest> sent;
    bool accepting = true;  // false: the I/O thread is gone, every send fails
    std::atomic<int> closes{0};
    std::optional<std::chrono::milliseconds> waited;  // the limit of the last wait for the link's end
};

class RecordingLink final : public machine::MachineLink {
public:
    RecordingLink() : RecordingLink(std::make_shared<LinkRecord>()) {}
    explicit RecordingLink(std::shared_ptr<LinkRecord> record) : record_(std::move(record)) {}

    bool send_command(machine::ControllerRequest request) override {
        if (!record_->accepting) return false;
        SentRequest sent{request.gate, std::move(request.name), std::move(request.commands), std::nullopt};
        if (request.origin) sent.origin = *request.origin;
        sent.owner = std::move(request.owner);
        record_->sent.push_back(std::move(sent));
        return true;
    }
    void close() override { ++record_->closes; }
    bool wait_ended(std::chrono::milliseconds limit) override {
        record_->waited = limit;
        return true;
    }

    LinkRecord& record() const { return *record_; }

private:
    std::shared_ptr<LinkRecord> record_;
};

// An app's command that asks for an answer under request `id`: turning laser
// mode on, which every dialect takes.
inline cnc::controller::ControllerCommand laser_mode(std::uint64_t id) {
    return cnc::controller::command::SetLaserMode{cnc::controller::ReplyTo{true, id}, true};
}

}  // namespace tessaline::testing
