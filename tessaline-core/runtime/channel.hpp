#pragma once
// The channel kit of the server. Every task talks to the others through these:
//
//   watch_channel<T>(initial)   latest value: readers see the newest value and
//                               wake on each change or when the sender is gone
//   broadcast_channel<T>(cap)   every receiver sees every value; one that falls
//                               more than `cap` behind is told how many it missed
//   bounded_queue<T>(cap)       many senders, one receiver, try_send or wait for room;
//                               plain threads: blocking_recv, send_blocking, recv_for
//   unbounded_queue<T>()        many senders, one receiver, never full
//   oneshot<T>()                one value, once
//
// All ends are safe to use from any thread. Waiting operations are awaitables
// that can be cancelled (for example by `co_await (rx.changed() || timer)`);
// one that is cancelled takes nothing, so a value that arrived as the other
// branch won is still there for the next read. One that completed in the same
// turn as the winner, though, has taken its value, and the combination drops
// it with the branch's result (more often with three branches or more, whose
// groups nest): where a lost change would matter, wait for a level that stays
// (`wait_for`, `wait_for_shutdown`) or keep what was taken outside the result.

#include "runtime/wait_list.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaline {

namespace detail {

// One end of a channel: shares the core and keeps the core's record of which
// ends are alive. `Side` says what that record is (see Counted and Single):
//   Side::attach(core)   on taking a share, under the core's mutex (optional)
//   Side::detach(core)   on letting go, under the core's mutex; true: wake
//   Side::wake(core)     after the mutex is released, when detach said so
// An empty end stays empty when copied. Copying is there for the kinds that
// allow several ends of a side; the others delete it in their own handle.
template <typename Core, typename Side>
class Endpoint {
public:
    Endpoint() = default;
    explicit Endpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {
        if constexpr (requires(Core& c) { Side::attach(c); }) {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            Side::attach(*core_);
        }
    }
    Endpoint(const Endpoint& other) : Endpoint(other.core_) {}
    Endpoint& operator=(const Endpoint& other) {
        if (this != &other) *this = Endpoint(other);
        return *this;
    }
    Endpoint(Endpoint&& other) noexcept : core_(std::move(other.core_)) {}
    Endpoint& operator=(Endpoint&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Endpoint() { release(); }

    // Lets go of the core; this end is empty afterwards.
    void release() {
        detach();
        core_.reset();
    }

    // Tells the core this end is gone but keeps it readable. Only for a side
    // that may be told so more than once.
    void leave()
        requires Side::repeatable
    {
        detach();
    }

    explicit operator bool() const { return core_ != nullptr; }
    Core* operator->() const { return core_.get(); }
    Core& operator*() const { return *core_; }
    const std::shared_ptr<Core>& shared() const { return core_; }

private:
    void detach() {
        if (!core_) return;
        bool wake;
        {
            std::lock_guard lock(core_->mutex);
            wake = Side::detach(*core_);
        }
        if (wake) Side::wake(*core_);
    }
    std::shared_ptr<Core> core_;
};

// Wakes every task waiting in the core's `Wake` list; nothing for nullptr.
template <auto Wake>
struct WakeList {
    static constexpr bool wakes = !std::is_null_pointer_v<decltype(Wake)>;
    template <typename Core>
    static void wake(Core& core) {
        if constexpr (wakes) (core.*Wake).notify_all();
    }
};

// A side with any number of ends, counted in the core's `Count`; the last
// one to go wakes `Wake`.
template <auto Count, auto Wake = nullptr>
struct Counted : WakeList<Wake> {
    static constexpr bool repeatable = false;
    template <typename Core>
    static void attach(Core& core) {
        ++(core.*Count);
    }
    template <typename Core>
    static bool detach(Core& core) {
        return --(core.*Count) == 0 && WakeList<Wake>::wakes;
    }
};

// A side with a single end, recorded in the core's flag `Alive`; its going
// wakes `Wake`.
template <auto Alive, auto Wake = nullptr>
struct Single : WakeList<Wake> {
    static constexpr bool repeatable = true;
    template <typename Core>
    static bool detach(Core& core) {
        core.*Alive = false;
        return WakeList<Wake>::wakes;
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Latest value

namespace detail {
template <typename T>
struct WatchCore {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;
    explicit WatchCore(T initial) : value(std::move(initial)) {}
};
}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;

    explicit operator bool() const { return static_cast<bool>(core_); }

    // Stores the value and wakes the readers. Returns false (and stores
    // nothing) when no receiver exists any more.
    bool send(T value) {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receivers == 0) return false;
            core_->value = std::move(value);
            ++core_->version;
        }
        core_->waiters.notify_all();
        return true;
    }

    // Stores the value whether or not anyone reads it.
    void send_replace(T value) {
        {
            std::lock_guard lock(core_->mutex);
            core_->value = std::move(value);
            ++core_->version;
        }
        core_->waiters.notify_all();
    }

    T get() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

    WatchReceiver<T> subscribe() const;

    // Drops this end now (the readers see the channel closed).
    void close() { core_.release(); }

private:
    using Core = detail::WatchCore<T>;
    detail::Endpoint<Core, detail::Counted<&Core::senders, &Core::waiters>> core_;
};

template <typename T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {}

    explicit operator bool() const { return static_cast<bool>(core_); }

    // The current value; does not count as having seen it.
    T get() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    // The current value, marked as seen.
    T get_and_update() {
        std::lock_guard lock(core_->mutex);
        seen_ = core_->version;
        return core_->value;
    }

    // Whether a value arrived that this receiver has not seen.
    bool has_changed() const {
        std::lock_guard lock(core_->mutex);
        return core_->version != seen_;
    }

    bool sender_alive() const {
        std::lock_guard lock(core_->mutex);
        return core_->senders > 0;
    }

    // Waits for a value not seen yet and marks it seen: true on a change,
    // false once every sender is gone (and no unseen value is left).
    asio::awaitable<bool> changed() {
        for (;;) {
            auto epoch = core_->waiters.epoch();
            {
                std::lock_guard lock(core_->mutex);
                if (core_->version != seen_) {
                    seen_ = core_->version;
                    co_return true;
                }
                if (core_->senders == 0) co_return false;
            }
            co_await core_->waiters.wait_to_take(epoch);
        }
    }

    // Waits until the value satisfies `pred` (checked on the current value
    // first); the value, or none when the senders went away first.
    template <typename Pred>
    asio::awaitable<std::optional<T>> wait_for(Pred pred) {
        for (;;) {
            auto epoch = core_->waiters.epoch();
            {
                std::lock_guard lock(core_->mutex);
                seen_ = core_->version;
                if (pred(core_->value)) co_return core_->value;
                if (core_->senders == 0) co_return std::nullopt;
            }
            co_await core_->waiters.wait_to_take(epoch);
        }
    }

private:
    using Core = detail::WatchCore<T>;
    detail::Endpoint<Core, detail::Counted<&Core::receivers>> core_;
    std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t version;
    {
        std::lock_guard lock(core_->mutex);
        version = core_->version;
    }
    return WatchReceiver<T>(core_.shared(), version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    WatchSender<T> sender(core);
    WatchReceiver<T> receiver(core, 0);
    return {std::move(sender), std::move(receiver)};
}

// ---------------------------------------------------------------------------
// Broadcast

enum class RecvErrorKind { Empty, Lagged, Closed };

struct RecvError {
    RecvErrorKind kind;
    std::uint64_t missed = 0;  // Lagged: how many values were lost
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {
template <typename T>
struct BroadcastCore {
    std::mutex mutex;
    std::size_t capacity;
    std::vector<std::optional<T>> ring;
    std::uint64_t head = 0;  // sequence number of the next value
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;
    explicit BroadcastCore(std::size_t cap) : capacity(cap), ring(cap) {}
    std::uint64_t oldest() const { return head > capacity ? head - capacity : 0; }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}

    explicit operator bool() const { return static_cast<bool>(core_); }

    // Publishes to every receiver; returns how many there are (0: the value
    // is dropped, nobody listens).
    std::size_t send(T value) {
        std::size_t receivers;
        {
            std::lock_guard lock(core_->mutex);
            receivers = core_->receivers;
            if (receivers == 0) return 0;
            core_->ring[core_->head % core_->capacity] = std::move(value);
            ++core_->head;
        }
        core_->waiters.notify_all();
        return receivers;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

    // A receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const;

private:
    using Core = detail::BroadcastCore<T>;
    detail::Endpoint<Core, detail::Counted<&Core::senders, &Core::waiters>> core_;
};

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}

    explicit operator bool() const { return static_cast<bool>(core_); }

    // The next value, or Empty, Lagged (with the count missed; the next call
    // gives the oldest value still kept) or Closed (every sender gone and
    // nothing left to read).
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(core_->mutex);
        return take_locked();
    }

    // Waits for the next value; never gives Empty.
    asio::awaitable<std::expected<T, RecvError>> recv() {
        for (;;) {
            auto epoch = core_->waiters.epoch();
            {
                std::lock_guard lock(core_->mutex);
                auto result = take_locked();
                if (result || result.error().kind != RecvErrorKind::Empty) co_return result;
            }
            co_await core_->waiters.wait_to_take(epoch);
        }
    }

private:
    std::expected<T, RecvError> take_locked() {
        auto& core = *core_;
        if (next_ < core.oldest()) {
            std::uint64_t missed = core.oldest() - next_;
            next_ = core.oldest();
            return std::unexpected(RecvError{RecvErrorKind::Lagged, missed});
        }
        if (next_ < core.head) {
            T value = *core.ring[next_ % core.capacity];
            ++next_;
            return value;
        }
        if (core.senders == 0) return std::unexpected(RecvError{RecvErrorKind::Closed});
        return std::unexpected(RecvError{RecvErrorKind::Empty});
    }
    using Core = detail::BroadcastCore<T>;
    detail::Endpoint<Core, detail::Counted<&Core::receivers>> core_;
    std::uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::uint64_t head;
    {
        std::lock_guard lock(core_->mutex);
        head = core_->head;
    }
    return BroadcastReceiver<T>(core_.shared(), head);
}

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity);
    BroadcastSender<T> sender(core);
    BroadcastReceiver<T> receiver(core, 0);
    return {std::move(sender), std::move(receiver)};
}

// ---------------------------------------------------------------------------
// Queues: many senders, one receiver

enum class TrySendErrorKind { Full, Closed };

template <typename T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;  // handed back to the caller
};

namespace detail {
template <typename T>
struct QueueCore {
    std::mutex mutex;
    std::optional<std::size_t> capacity;  // none: unbounded
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    WaitList readers;  // the receiver waits here for items
    WaitList writers;  // senders wait here for room
    bool full() const { return capacity && items.size() >= *capacity; }
};
}  // namespace detail

template <typename T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    explicit operator bool() const { return static_cast<bool>(core_); }

    // Queues the value without waiting; gives it back when the queue is full
    // or its receiver is gone.
    std::expected<void, TrySendError<T>> try_send(T value) const {
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive)
                return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
            if (core_->full())
                return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
            core_->items.push_back(std::move(value));
        }
        core_->readers.notify_all();
        return {};
    }

    // Waits for room; false when the receiver is gone (the value is dropped).
    asio::awaitable<bool> send(T value) {
        for (;;) {
            auto epoch = core_->writers.epoch();
            {
                std::lock_guard lock(core_->mutex);
                if (!core_->receiver_alive) co_return false;
                if (!core_->full()) {
                    core_->items.push_back(std::move(value));
                    break;
                }
            }
            co_await core_->writers.wait_to_take(epoch);
        }
        core_->readers.notify_all();
        co_return true;
    }

    // The same for a plain thread: blocks it while the queue is full. Never
    // call it on a runtime thread.
    bool send_blocking(T value) const {
        for (;;) {
            auto epoch = core_->writers.epoch();
            {
                std::lock_guard lock(core_->mutex);
                if (!core_->receiver_alive) return false;
                if (!core_->full()) {
                    core_->items.push_back(std::move(value));
                    break;
                }
            }
            core_->writers.wait_blocking(epoch);
        }
        core_->readers.notify_all();
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

private:
    using Core = detail::QueueCore<T>;
    detail::Endpoint<Core, detail::Counted<&Core::senders, &Core::readers>> core_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;

    explicit operator bool() const { return static_cast<bool>(core_); }

    // The next item, Empty, or Closed once every sender is gone and the queue
    // is drained.
    std::expected<T, RecvError> try_recv() {
        std::optional<T> item;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->items.empty()) {
                return std::unexpected(
                    RecvError{core_->senders == 0 ? RecvErrorKind::Closed : RecvErrorKind::Empty});
            }
            item.emplace(std::move(core_->items.front()));
            core_->items.pop_front();
        }
        core_->writers.notify_all();
        return std::move(*item);
    }

    // Waits for the next item; none once every sender is gone and the queue
    // is drained.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            auto epoch = core_->readers.epoch();
            auto item = try_recv();
            if (item) co_return std::move(*item);
            if (item.error().kind == RecvErrorKind::Closed) co_return std::nullopt;
            co_await core_->readers.wait_to_take(epoch);
        }
    }

    // The same, for a thread of the blocking pool: blocks the thread.
    std::optional<T> blocking_recv() {
        for (;;) {
            auto epoch = core_->readers.epoch();
            auto item = try_recv();
            if (item) return std::move(*item);
            if (item.error().kind == RecvErrorKind::Closed) return std::nullopt;
            core_->readers.wait_blocking(epoch);
        }
    }

    // For a plain thread: waits at most `limit` for the next item; Empty when
    // the time ran out, Closed once every sender is gone and the queue is
    // drained. A limit too far ahead to be a time point waits without one.
    std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration limit) {
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        const bool unbounded = limit > Clock::time_point::max() - now;
        const auto deadline = unbounded ? Clock::time_point::max() : now + limit;
        for (;;) {
            auto epoch = core_->readers.epoch();
            auto item = try_recv();
            if (item || item.error().kind == RecvErrorKind::Closed) return item;
            if (unbounded) {
                core_->readers.wait_blocking(epoch);
            } else if (!core_->readers.wait_blocking_until(epoch, deadline)) {
                return try_recv();  // an item that came with the deadline still counts
            }
        }
    }

    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.size();
    }

    // Refuses further items; what is queued can still be read.
    void close() { core_.leave(); }

private:
    using Core = detail::QueueCore<T>;
    detail::Endpoint<Core, detail::Single<&Core::receiver_alive, &Core::writers>> core_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    auto core = std::make_shared<detail::QueueCore<T>>();
    core->capacity = capacity == 0 ? 1 : capacity;
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

// ---------------------------------------------------------------------------
// One-shot

namespace detail {
template <typename T>
struct OneshotCore {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList waiters;
};
}  // namespace detail

template <typename T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;

    explicit operator bool() const { return static_cast<bool>(core_); }

    // Delivers the value and uses this end up; false when the receiver is gone.
    bool send(T value) {
        if (!core_) return false;
        bool delivered;
        {
            std::lock_guard lock(core_->mutex);
            delivered = core_->receiver_alive;
            if (delivered) core_->value = std::move(value);
        }
        core_.release();
        return delivered;
    }

    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

private:
    using Core = detail::OneshotCore<T>;
    detail::Endpoint<Core, detail::Single<&Core::sender_alive, &Core::waiters>> core_;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

    // The value, or none when the sender went away without sending.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            auto epoch = core_->waiters.epoch();
            {
                std::lock_guard lock(core_->mutex);
                if (core_->value) {
                    auto value = std::move(core_->value);
                    core_->value.reset();
                    co_return value;
                }
                if (!core_->sender_alive) co_return std::nullopt;
            }
            co_await core_->waiters.wait_to_take(epoch);
        }
    }

    // Without waiting: the value if it has arrived.
    std::optional<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        auto value = std::move(core_->value);
        core_->value.reset();
        return value;
    }

private:
    using Core = detail::OneshotCore<T>;
    detail::Endpoint<Core, detail::Single<&Core::receiver_alive>> core_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace tessaline
