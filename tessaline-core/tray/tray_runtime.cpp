/*
 * Runs one io_context on a pool of threads; a work guard keeps them waiting for tasks until
 * shutdown stops and joins them.
 */
#include "tray/tray_runtime.hpp"

#include "runtime/cpus.hpp"

#include <algorithm>
#include <system_error>

namespace tessaline::tray {

TrayRuntime::TrayRuntime(unsigned threads) : io_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(io_)) {}

Result<std::unique_ptr<TrayRuntime>> TrayRuntime::create() {
    const unsigned threads = pool_size(2, kMostIoThreads);
    std::unique_ptr<TrayRuntime> runtime(new TrayRuntime(threads));
    try {
        for (unsigned i = 0; i < threads; ++i) runtime->workers_.emplace_back([io = &runtime->io_] { io->run(); });
    } catch (const std::system_error& e) {
        // Returning destroys the runtime, and its destructor joins the threads already started.
        return fail(e.what());
    }
    return runtime;
}

void TrayRuntime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    // With the list empty, the destructor's own call to shutdown joins nothing twice.
    workers_.clear();
}

}  // namespace tessaline::tray
