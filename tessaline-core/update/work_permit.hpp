#pragma once
// The one permit that keeps update checks, downloads and installs apart.
// Nobody queues for it: a taker tries and gives up when it is taken. The
// holder is movable (a check hands its permit to the download it starts) and
// gives the permit back when it is destroyed.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace tessaline::update {

class WorkPermit : public std::enable_shared_from_this<WorkPermit> {
public:
    class Holder {
    public:
        Holder() = default;
        Holder(Holder&& other) noexcept : permit_(std::exchange(other.permit_, nullptr)) {}
        Holder& operator=(Holder&& other) noexcept {
            if (this != &other) {
                release();
                permit_ = std::exchange(other.permit_, nullptr);
            }
            return *this;
        }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() { release(); }

        explicit operator bool() const { return permit_ != nullptr; }
        void release() {
            if (auto permit = std::exchange(permit_, nullptr)) permit->taken_.store(false, std::memory_order_release);
        }

    private:
        friend class WorkPermit;
        explicit Holder(std::shared_ptr<WorkPermit> permit) : permit_(std::move(permit)) {}
        std::shared_ptr<WorkPermit> permit_;
    };

    static std::shared_ptr<WorkPermit> make() { return std::shared_ptr<WorkPermit>(new WorkPermit()); }

    // The permit when it is free, else none; never waits.
    std::optional<Holder> try_take() {
        bool expected = false;
        if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
        return Holder(shared_from_this());
    }
    bool taken() const { return taken_.load(std::memory_order_acquire); }

private:
    WorkPermit() = default;
    std::atomic<bool> taken_{false};
};

}  // namespace tessaline::update
