#pragma once
// Crash records. A fatal error that the program cannot recover from (a
// panic(), an exception that no one catches, std::terminate, a fatal signal)
// leaves one ERROR record of the target "tessaline_core::crash": the thread,
// the place, the message, the program, version and platform, the image's base
// and build id, and the stack's return addresses as offsets into the image.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// What panic() throws once the crash record is written. Deliberately not a
// std::exception, so that no generic handler swallows it; the console entry
// turns it into exit code 101, and anywhere else it ends the process with 101.
struct Panic {
    std::string message;
};

// Writes the crash record for this place and message, then throws Panic.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Installs the handlers for uncaught exceptions, std::terminate and fatal
// signals. Called by init_logging; the console entry also calls it first
// thing, so that a crash before logging is set up still reaches standard
// error. With a log file in use the crash is also told on standard error.
void install_crash_hook(bool log_file_in_use);

struct CrashImage {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::optional<std::string> build_id;  // lower-case hex
};

struct CrashRecord {
    std::string thread;
    std::string location;  // file:line:column
    std::string message;
    std::string program;
    std::string version;
    std::string platform;
    std::optional<CrashImage> image;
    std::vector<std::uint64_t> frames;  // innermost first, at most 128
};

// The record text, without a trailing line break.
std::string format_crash_record(const CrashRecord& record);

// The record of a crash at this moment on the calling thread.
CrashRecord capture_crash_record(std::string message, std::string location);

// The name of the calling thread: "main" for the main thread, "<unnamed>" for
// one that was never given a name.
std::string current_thread_name();

}  // namespace tessaline
