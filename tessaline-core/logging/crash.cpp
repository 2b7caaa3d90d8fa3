/*
 * Writes a record with a backtrace when the program panics, ends on an uncaught exception or
 * receives a fatal signal. install_crash_hook sets up the terminate and signal handlers; each
 * marks its thread as crashing, starts an alarm, captures and reports the record, and exits. panic
 * reports first and then throws, so a Panic that nobody catches reaches the terminate handler with
 * its record already written. Frames inside the program's own image are printed as offsets from
 * its base, which stay the same wherever the image is loaded.
 */
#include "logging/crash.hpp"

#include "build_version.hpp"
#include "utf8_text.hpp"
#include "logging/log_record.hpp"
#include "logging/logging.hpp"
#include "platform/platform_name.hpp"
#include "platform/program_path.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fmt/format.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaline {
namespace {

// Deeper stacks are cut off: backtrace stores at most this many of the innermost frames.
constexpr int kMaxFrames = 128;
constexpr int kPanicExitCode = 101;

// The first flag is updated by every install_crash_hook call, while the second lets the handlers
// be installed only once.
std::atomic<bool> g_log_file_in_use{false};
std::atomic<bool> g_installed{false};
// The main thread's name as the system gave it; threads that inherit it have
// no name of their own.
char g_inherited_name[16] = {};

std::string program_name() {
    auto exe = platform::current_exe();
    if (!exe) return "unknown";
    auto stem = to_valid_utf8(exe->stem().string());
    return stem.empty() ? "unknown" : stem;
}

int find_main_image(dl_phdr_info* info, size_t, void* data) {
    // The first object is the program itself.
    auto* image = static_cast<std::optional<CrashImage>*>(data);
    // Start values that any loadable segment replaces. Segments at 0x0 with size 0x1000 and at
    // 0x2000 with size 0x500 give low 0x0 and high 0x2500.
    std::uint64_t low = UINT64_MAX, high = 0;
    std::optional<std::string> build_id;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            low = std::min<std::uint64_t>(low, ph.p_vaddr);
            high = std::max<std::uint64_t>(high, ph.p_vaddr + ph.p_memsz);
        } else if (ph.p_type == PT_NOTE && !build_id) {
            const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
            const auto* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
                const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                const unsigned char* name = p + sizeof(ElfW(Nhdr));
                // Name and descriptor are each padded to a multiple of 4, so 5 bytes take up 8. A
                // 4-byte name and a 20-byte descriptor after the 12-byte header put the next note
                // 36 bytes on.
                const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
                const unsigned char* next = desc + ((note->n_descsz + 3) & ~3u);
                // A note whose sizes reach past the segment ends the walk before its contents are
                // read.
                if (next > end) break;
                // The length of 4 includes the terminating zero, which memcmp compares too.
                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                    std::string hex;
                    for (unsigned j = 0; j < note->n_descsz; ++j) hex += fmt::format("{:02x}", desc[j]);
                    build_id = std::move(hex);
                    break;
                }
                p = next;
            }
        }
    }
    // Without a loadable segment low stays above high, and the image is left empty. The result 1
    // below stops dl_iterate_phdr after this first object.
    if (low < high) *image = CrashImage{info->dlpi_addr + low, high - low, std::move(build_id)};
    return 1;
}

std::optional<CrashImage> main_image() {
    std::optional<CrashImage> image;
    dl_iterate_phdr(find_main_image, &image);
    return image;
}

void report(CrashRecord record) {
    const std::string text = format_crash_record(record);
    // A crash may come before logging is set up; the record then goes straight to stderr.
    if (logging_initialized()) {
        log_target("tessaline_core::crash")->error("{}", text);
        // With a log file the person at the console hears of it too.
        if (g_log_file_in_use.load())
            std::fprintf(stderr, "panic in thread '%s' at %s: %s\n", record.thread.c_str(), record.location.c_str(),
                         escape_log_text(record.message).c_str());
    } else {
        write_record_to_stderr(spdlog::level::err, "tessaline_core::crash", text);
    }
}

// Set once a handler starts on this thread. If writing the record crashes in turn, the handler
// sees the flag and exits at once instead of recursing.
thread_local bool t_in_crash = false;

// A crash record is written with the allocator, the logger's locks and a
// write to the log's destination, any of which the crash may have left stuck.
// Should writing it hang, the alarm ends the process instead, so that
// whatever supervises the program sees it end and can start it again.
constexpr unsigned kRecordSeconds = 5;

void arm_record_alarm() {
    struct sigaction ends {};
    // The default action of SIGALRM ends the process, so any handler set elsewhere is replaced.
    ends.sa_handler = SIG_DFL;
    sigemptyset(&ends.sa_mask);
    ::sigaction(SIGALRM, &ends, nullptr);
    // The crashing thread may have SIGALRM blocked, in which case the alarm could stay pending and
    // never end the process.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    ::alarm(kRecordSeconds);
}

[[noreturn]] void die() {
    // _exit runs no exit handlers or static destructors, which could hang on locks held at the
    // crash. It does not flush stdio either, hence the explicit flush.
    std::fflush(stderr);
    ::_exit(kPanicExitCode);
}

void on_terminate() {
    if (t_in_crash) die();
    t_in_crash = true;
    arm_record_alarm();
    // Stands when terminate was called with no exception in flight, for example by destroying a
    // std::thread that is still joinable.
    std::string message = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            // Rethrowing is how the type behind the exception_ptr is found; the handlers below
            // sort it.
            std::rethrow_exception(current);
        } catch (const Panic&) {
            die();  // its record is already written
        } catch (const std::exception& e) {
            message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            message = "(no message)";
        }
    }
    report(capture_crash_record(std::move(message), "<unknown>"));
    die();
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
    if (t_in_crash) die();
    t_in_crash = true;
    arm_record_alarm();
    // Both lookups return null for a signal they do not know. A segmentation fault reads "fatal
    // signal SEGV (Segmentation fault)", followed by the address.
    std::string message = fmt::format("fatal signal {} ({})", sigabbrev_np(signal) ? sigabbrev_np(signal) : "?",
                                      sigdescr_np(signal) ? sigdescr_np(signal) : "unknown");
    if (signal == SIGSEGV || signal == SIGBUS)
        message += fmt::format(" at address {:#x}", reinterpret_cast<std::uintptr_t>(info->si_addr));
    report(capture_crash_record(std::move(message), "<unknown>"));
    die();
}

}  // namespace

std::string current_thread_name() {
    // On Linux the main thread's id equals the process id.
    if (::syscall(SYS_gettid) == ::getpid()) return "main";
    // Linux limits a thread name to 15 characters and a terminating zero.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0' ||
        std::strcmp(name, g_inherited_name) == 0)
        return "<unnamed>";
    return name;
}

CrashRecord capture_crash_record(std::string message, std::string location) {
    void* addresses[kMaxFrames];
    // The trace starts in this function, so the first frames belong to the crash code and the
    // cause lies further down.
    int count = ::backtrace(addresses, kMaxFrames);
    CrashRecord record;
    record.frames.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) record.frames.push_back(reinterpret_cast<std::uintptr_t>(addresses[i]));
    record.thread = current_thread_name();
    record.location = std::move(location);
    record.message = message.empty() ? std::string("(no message)") : std::move(message);
    record.program = program_name();
    record.version = std::string(kVersion);
    record.platform = std::string(platform::platform_target());
    record.image = main_image();
    return record;
}

std::string format_crash_record(const CrashRecord& r) {
    // The message may come from outside; its line breaks are escaped so that
    // every line of the record is one the hook wrote.
    std::string text = fmt::format("panic in thread '{}' at {}: {}\n", escape_log_text(r.thread), r.location,
                                   escape_log_text(r.message));
    text += fmt::format("crash program={} version={} platform={} build-id={} base={}", r.program, r.version,
                        r.platform, r.image && r.image->build_id ? *r.image->build_id : "unknown",
                        r.image ? fmt::format("{:#x}", r.image->base) : "unknown");
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
        const auto address = r.frames[i];
        // The lower bound is tested first, because the unsigned subtraction would wrap for an
        // address below the base. With base 0x10000 and size 0x3000, address 0x11234 prints as
        // +0x1234, while 0x13000 lies outside and prints whole, as shared library frames do.
        if (r.image && address >= r.image->base && address - r.image->base < r.image->size)
            text += fmt::format("\ncrash frame {} {}+{:#x}", i, r.program, address - r.image->base);
        else
            text += fmt::format("\ncrash frame {} {:#x}", i, address);
    }
    return text;
}

void panic(std::string message, std::source_location where) {
    // Reported before the throw, while the stack still shows where the panic arose, so a Panic
    // caught later has its record too. The message is copied here because the throw moves it away.
    report(capture_crash_record(message, fmt::format("{}:{}:{}", where.file_name(), where.line(),
                                                                where.column())));
    throw Panic{std::move(message)};
}

void install_crash_hook(bool log_file_in_use) {
    g_log_file_in_use.store(log_file_in_use);
    if (g_installed.exchange(true)) return;
    // Linux threads start with their creator's name, so this has to be read on the main thread
    // before others are started.
    pthread_getname_np(pthread_self(), g_inherited_name, sizeof g_inherited_name);

    // backtrace() loads the unwinder on first use; do that now, not inside a
    // signal handler.
    void* warm[1];
    ::backtrace(warm, 1);

    std::set_terminate(on_terminate);

    // A stack overflow leaves no stack to run the handler on.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO selects the three-argument handler, which needs the fault address; SA_ONSTACK
    // makes it run on the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS}) ::sigaction(signal, &action, nullptr);
}

}  // namespace tessaline
