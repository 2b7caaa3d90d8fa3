#include "runtime/heap_return.hpp"

#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessaline {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> last_close{0};
// One timer at a time, however many connections close.
std::atomic<bool> armed{false};

// Owned by the pending wait: when the wait ends without handing on (it ran,
// was cancelled, or its runtime was destroyed), the next close arms anew.
struct Arming {
    bool handed_on = false;
    ~Arming() {
        if (!handed_on) armed.store(false);
    }
};

Clock::duration since_last_close() { return Clock::now() - Clock::time_point(Clock::duration(last_close.load())); }

void arm(const boost::asio::any_io_executor& executor, Clock::duration wait) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, wait);
    auto arming = std::make_shared<Arming>();
    timer->async_wait([timer, arming, executor](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto quiet = since_last_close(); quiet < kHeapReturnDelay) {
            arming->handed_on = true;
            arm(executor, kHeapReturnDelay - quiet);
            return;
        }
        ::malloc_trim(0);
        // A close during the return arms again.
        if (auto quiet = since_last_close(); quiet < kHeapReturnDelay) {
            arming->handed_on = true;
            arm(executor, kHeapReturnDelay - quiet);
        }
    });
}

}  // namespace

void connection_closed(const boost::asio::any_io_executor& executor) {
    last_close.store(Clock::now().time_since_epoch().count());
    if (!armed.exchange(true)) arm(executor, kHeapReturnDelay);
}

}  // namespace tessaline
