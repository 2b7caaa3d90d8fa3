/*
 * Keeps one machine-wide flag in a small file and uses flock to learn whether anyone listens. A
 * listener clears a leftover state when it is alone, then stays on a shared lock until its
 * descriptor closes. The setter tries for an exclusive lock and writes only when that is refused,
 * since the refusal proves a listener exists. Listeners notice the change by asking again; nothing
 * wakes them.
 */
#include "platform/quit_event.hpp"

#include "test_hooks.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace tessaline::platform {
namespace {

constexpr char kFileName[] = "TessalineServerQuit";

std::string errno_text(int code) { return std::strerror(code); }

// flock, retried across signals.
int lock(int descriptor, int operation) {
    int result;
    do result = ::flock(descriptor, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// The byte is overwritten before the file is cut to length, so a reader of an earlier state never
// finds the file empty in between.
bool write_state(int descriptor, char state) {
    if (::pwrite(descriptor, &state, 1, 0) != 1) return false;
    return ::ftruncate(descriptor, 1) == 0;
}

}  // namespace

std::filesystem::path quit_event_path() {
    std::filesystem::path folder = "/dev/shm";
    if (auto dir = test_ipc_dir()) folder = *dir;
    return folder / kFileName;
}

std::optional<QuitEvent> QuitEvent::create_or_open() {
    const auto path = quit_event_path();
    bool writable = true;
    // Mode 0644 lets other accounts read but not write, hence the read-only attempt below.
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0 && errno == EACCES) {
        // Another account's event: it can still be heard while its holders live.
        writable = false;
        descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (descriptor < 0) return std::nullopt;
    // The object owns the descriptor from here on, so each return below without an event closes
    // it.
    QuitEvent event(descriptor);

    if (lock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        // No one holds it, so whatever it says is left over from programs
        // that have ended.
        if (!writable || !write_state(descriptor, '0')) return std::nullopt;
    } else if (errno != EWOULDBLOCK) {
        return std::nullopt;
    }
    // Turns the exclusive lock into a shared one, or joins the present holders. This call waits
    // while another program has the file exclusively.
    if (lock(descriptor, LOCK_SH) != 0) return std::nullopt;
    return event;
}

QuitEvent::QuitEvent(QuitEvent&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

QuitEvent& QuitEvent::operator=(QuitEvent&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

QuitEvent::~QuitEvent() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// A failed or empty read counts as not set.
bool QuitEvent::is_set() const {
    char state = 0;
    return ::pread(descriptor_, &state, 1, 0) == 1 && state == '1';
}

Result<> open_and_set_quit_event() {
    const auto path = quit_event_path();
    const int descriptor = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return fail("cannot open " + path.string() + ": " + errno_text(errno));
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};

    if (lock(descriptor, LOCK_EX | LOCK_NB) == 0) return fail("no program holds " + path.string());
    if (errno != EWOULDBLOCK) return fail("cannot lock " + path.string() + ": " + errno_text(errno));
    // flock is advisory, so the byte can be written while the listeners keep their locks.
    if (!write_state(descriptor, '1')) return fail("cannot write " + path.string() + ": " + errno_text(errno));
    return {};
}

}  // namespace tessaline::platform
