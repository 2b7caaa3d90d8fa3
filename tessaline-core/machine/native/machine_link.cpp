/*
 * Turns each call on a link into one message on the bounded I/O channel, so requests and the close
 * reach the I/O thread in the order they were queued; only the wait for the end goes past the
 * channel, to the LinkEnd shared with that thread.
 */
#include "machine/native/machine_link.hpp"

namespace tessaline::machine {

namespace {

class ChannelLink final : public MachineLink {
public:
    ChannelLink(IoSender producer, std::shared_ptr<LinkEnd> end)
        : producer_(std::move(producer)), end_(std::move(end)) {}

    bool send_command(ControllerRequest request) override {
        return producer_.send_blocking(io::Command{std::make_unique<ControllerRequest>(std::move(request))});
    }

    void close() override { (void)producer_.send_blocking(io::Close{}); }

    void stop_machine_and_close() override { (void)producer_.send_blocking(io::Close{true}); }

    bool wait_ended(std::chrono::milliseconds limit) override { return end_->wait_for(limit); }

private:
    IoSender producer_;
    std::shared_ptr<LinkEnd> end_;
};

}  // namespace

std::unique_ptr<MachineLink> make_machine_link(IoSender producer, std::shared_ptr<LinkEnd> end) {
    return std::make_unique<ChannelLink>(std::move(producer), std::move(end));
}

}  // namespace tessaline::machine
