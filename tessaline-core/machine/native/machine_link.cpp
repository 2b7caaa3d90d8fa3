#include "machine/native/machine_link.hpp"

namespace tessaline::machine {

namespace {

class ChannelLink final : public MachineLink {
public:
    explicit ChannelLink(IoSender producer) : producer_(std::move(producer)) {}

    bool send_command(ControllerRequest request) override {
        return producer_.send_blocking(io::Command{std::make_unique<ControllerRequest>(std::move(request))});
    }

    void close() override { (void)producer_.send_blocking(io::Close{}); }

private:
    IoSender producer_;
};

}  // namespace

std::unique_ptr<MachineLink> make_machine_link(IoSender producer) {
    return std::make_unique<ChannelLink>(std::move(producer));
}

}  // namespace tessaline::machine
