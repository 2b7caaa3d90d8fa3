#pragma once
// The machine I/O thread driven without waiting: a clock whose time passes
// at once while the thread waits for nothing, up to a limit the test sets,
// and a port whose other end is a ScriptedGrbl answering in the same thread.

#include "machine/native/io_thread.hpp"
#include "tests/machine/native/scripted_grbl.hpp"

#include <gtest/gtest.h>
#include <tessaline/testing/byte_streams.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>

namespace tessaline::machine::testing {

namespace cc = cnc::controller;
using namespace std::chrono_literals;

class ManualIoClock final : public IoClock {
public:
    std::uint64_t monotonic_ms() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::uint64_t unix_ms() override { return 1'700'000'000'000 + monotonic_ms(); }

    std::expected<IoMessage, RecvError> receive(IoReceiver& channel, std::optional<std::chrono::milliseconds> wait) override {
        for (;;) {
            auto message = channel.try_recv();
            if (message || message.error().kind == RecvErrorKind::Closed) return message;
            std::unique_lock lock(mutex_);
            std::uint64_t span = wait ? static_cast<std::uint64_t>(wait->count()) : std::numeric_limits<std::uint64_t>::max();
            if (span == 0) return std::unexpected(RecvError{RecvErrorKind::Empty});
            if (now_ < limit_) {
                now_ = limit_ - now_ < span ? limit_ : now_ + span;
                return std::unexpected(RecvError{RecvErrorKind::Empty});
            }
            // Time stands at the limit: wait for a message for real.
            parked_ = true;
            ++parks_;
            changed_.notify_all();
            lock.unlock();
            auto waited = channel.recv_for(2ms);
            lock.lock();
            parked_ = false;
            if (waited || waited.error().kind == RecvErrorKind::Closed) return waited;
        }
    }

    // Lets time run up to `t`, and waits until the thread has done all it
    // had to do by then.
    void run_until(std::uint64_t t) {
        std::unique_lock lock(mutex_);
        limit_ = std::max(limit_, t);
        auto at_limit = [&] { return parked_ && now_ == limit_; };
        ASSERT_TRUE(changed_.wait_for(lock, 20s, at_limit)) << "the I/O thread did not reach " << t;
        // Two more waits at the limit with nothing received: everything sent
        // before has been handled.
        auto parks = parks_;
        ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return at_limit() && parks_ >= parks + 2; }));
    }
    void release() {
        std::lock_guard lock(mutex_);
        limit_ = std::numeric_limits<std::uint64_t>::max() / 2;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t now_ = 0;
    std::uint64_t limit_ = 0;
    bool parked_ = false;
    std::uint64_t parks_ = 0;
};

inline cc::command::LoadProgram load_program(std::string name, std::string text) {
    auto size = text.size();
    return cc::command::LoadProgram{
        std::move(name), {}, cc::ProgramSourceHandle{tessaline::testing::MemorySource(std::move(text)).opener(), size}};
}

// The script's side of the port, shared with the writer.
struct ScriptedPort {
    std::mutex mutex;
    ScriptedGrbl script;
    std::vector<std::pair<std::uint64_t, std::string>> written;  // (time, bytes) of each write
    IoSender replies;
    std::shared_ptr<ManualIoClock> clock;
    std::size_t piece = 5;  // replies come back in reads of this size, so lines arrive split
    // Runs on each flush, outside the lock: a test's line that is slow to
    // carry the bytes out.
    std::function<void()> on_flush;

    void send_back(const std::string& text) {
        for (std::size_t at = 0; at < text.size(); at += piece) {
            auto part = text.substr(at, piece);
            (void)replies.try_send(io::Data{std::vector<std::uint8_t>(part.begin(), part.end())});
        }
    }
};

class ScriptedWriter final : public cnc::io::ByteWriter {
public:
    explicit ScriptedWriter(std::shared_ptr<ScriptedPort> port) : port_(std::move(port)) {}
    cnc::io::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(port_->mutex);
        std::string text(bytes.begin(), bytes.end());
        port_->written.emplace_back(port_->clock->monotonic_ms(), text);
        port_->send_back(port_->script.take(text));
        return bytes.size();
    }
    cnc::io::IoResult<void> flush() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(port_->mutex);
            hook = port_->on_flush;
        }
        if (hook) hook();
        return {};
    }

private:
    std::shared_ptr<ScriptedPort> port_;
};

// One link whose I/O thread runs on the manual clock against the script.
class FakeLink {
public:
    explicit FakeLink(cc::Controller controller = cc::new_machine_controller(cc::ToolChangePause{})) {
        auto [producer, channel] = bounded_queue<IoMessage>(kIoChannelCapacity);
        auto [inbox, received] = unbounded_queue<message::ControllerEvent>();
        inbox_ = std::move(received);
        port->clock = clock;
        port->replies = producer;
        end_ = std::make_shared<LinkEnd>();
        snapshot = std::make_shared<SharedControllerSnapshot>(ControllerSnapshot{});
        IoThreadContext context;
        context.port_name = "scripted";
        context.controller = std::move(controller);
        context.writer = std::make_unique<ScriptedWriter>(port);
        context.channel = std::move(channel);
        context.snapshot = snapshot;
        context.inbox = [inbox](message::ControllerEvent event) { static_cast<void>(inbox.try_send(std::move(event))); };
        context.link_id = 7;
        context.closed = std::make_shared<std::atomic<bool>>(false);
        context.clock = clock;
        context.end = end_;
        link = make_machine_link(std::move(producer), end_);
        std::thread(machine_io_thread, std::move(context)).detach();
    }
    ~FakeLink() {
        link->close();
        clock->release();
        EXPECT_TRUE(end_->wait_for(20s));
    }

    void run_until(std::uint64_t t) { clock->run_until(t); }
    void reply(std::string_view text) {
        std::lock_guard lock(port->mutex);
        port->send_back(std::string(text));
    }
    template <typename F>
    auto with_script(F change) {
        std::lock_guard lock(port->mutex);
        return change(port->script);
    }
    void send(ControllerRequest request) { ASSERT_TRUE(link->send_command(std::move(request))); }
    void command(cc::ControllerCommand command) {
        ControllerRequest request;
        request.commands.push_back(std::move(command));
        send(std::move(request));
    }

    // The updates posted so far (drained into `updates`).
    std::vector<ControllerUpdate>& drain() {
        while (auto event = inbox_.try_recv()) {
            EXPECT_EQ(event->link_id, 7u);
            updates.push_back(std::move(event->update));
        }
        return updates;
    }
    template <typename E>
    std::vector<E> events_of() {
        std::vector<E> found;
        for (auto& update : drain()) {
            if (auto* event = std::get_if<update::Event>(&update)) {
                if (auto* e = std::get_if<E>(&event->event)) found.push_back(*e);
            }
        }
        return found;
    }
    std::vector<std::uint64_t> written_at(std::string_view text) {
        std::lock_guard lock(port->mutex);
        std::vector<std::uint64_t> times;
        for (const auto& [t, bytes] : port->written) {
            if (bytes == text) times.push_back(t);
        }
        return times;
    }
    std::size_t count_written(std::string_view text, std::uint64_t from, std::uint64_t to) {
        std::size_t n = 0;
        for (auto t : written_at(text)) n += t >= from && t <= to;
        return n;
    }

    std::shared_ptr<ManualIoClock> clock = std::make_shared<ManualIoClock>();
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    std::shared_ptr<SharedControllerSnapshot> snapshot;
    std::unique_ptr<MachineLink> link;
    std::vector<ControllerUpdate> updates;

private:
    QueueReceiver<message::ControllerEvent> inbox_;
    std::shared_ptr<LinkEnd> end_;
};

}  // namespace tessaline::machine::testing
