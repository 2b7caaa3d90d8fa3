/*
 * Keeps the "open at login" choice as a desktop entry in the user's autostart folder, and opens
 * the log folder in a file manager. The entry on disk is the only state: login_item_enabled reads
 * it afresh, and set_login_item writes or removes it. When it is switched on, the words from
 * login_arguments pass through login_entry_text, which quotes and escapes them into the Exec line.
 * Failures to change the entry come back as errors carrying a number, while show_logs gives up
 * silently.
 */
#include "tray/login_item.hpp"

#include "atomic_file.hpp"
#include "platform/folders.hpp"
#include "platform/program_path.hpp"
#include "update/install_layout.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace tessaline::tray {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> login_item_error(int code) {
    return fail(fmt::format("could not change the login item ({})", code));
}

// The errno behind a system error text of the atomic writer.
int errno_of(const Error& error) {
    // Tries each code's message until one equals the error's text, so it works only while the
    // writer reports exactly the generic category's wording. Anything else becomes EIO.
    for (int code = 1; code < 200; ++code) {
        if (std::generic_category().message(code) == error.message()) return code;
    }
    return EIO;
}

// The characters of Exec that the Desktop Entry rules reserve: an argument
// holding one must be quoted.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

// One argument of Exec, quoted when asked, when empty or when it holds a
// reserved character; inside the quotes " ` $ \ take a backslash. False for
// a control character, which no quoting carries through every reader.
bool append_exec_argument(std::string& line, std::string_view argument, bool quote) {
    // An empty argument written without quotes would vanish from the line and shift the ones after
    // it.
    quote = quote || argument.empty();
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned, since bytes of UTF-8 text above 0x7F could be negative as char and
        // be refused as control characters. The refusal comes before anything of the argument is
        // appended.
        if (byte < 0x20 || byte == 0x7F) return false;
        if (kExecReserved.find(c) != std::string_view::npos) quote = true;
    }
    if (!quote) {
        line += argument;
        return true;
    }
    line += '"';
    for (const char c : argument) {
        // The argument a$b c becomes "a\$b c", quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
        line += c;
    }
    line += '"';
    return true;
}

// Also drops a carriage return at the end, so lines ending in CRLF compare like the others.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<fs::path> login_entry_path() {
    // A relative XDG_CONFIG_HOME is ignored like an unset one, and the home folder decides.
    // Without an absolute home there is no path at all, and the callers must handle that.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "autostart" / "tessaline.desktop";
    auto home = platform::profile_dir();
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / ".config" / "autostart" / "tessaline.desktop";
}

// Writes down only what differs from a default RunArgs or was set, so later changes of a default
// reach the login start too. run_desktop calls it before filling in its own config and log paths,
// which keeps those out of the entry.
std::vector<std::string> login_arguments(const RunArgs& args) {
    const RunArgs defaults;
    std::vector<std::string> words;
    const auto option = [&](std::string_view name, std::string value) {
        words.emplace_back(name);
        words.push_back(std::move(value));
    };
    // The session may start the program in another working folder, where a relative path would
    // lead elsewhere. An empty path, or one that cannot be resolved, is kept as given.
    const auto absolute = [](const fs::path& path) {
        std::error_code ec;
        const auto made = path.empty() ? path : fs::absolute(path, ec);
        return (ec ? path : made).string();
    };
    if (args.port != defaults.port) option("--port", std::to_string(args.port));
    if (args.host != defaults.host) option("--host", args.host);
    if (args.config) option("--config", absolute(*args.config));
    if (args.controller) option("--controller", *args.controller);
    if (args.watch_directory) option("--watch-directory", absolute(*args.watch_directory));
    if (args.no_discovery) words.emplace_back("--no-discovery");
    if (args.tls) words.emplace_back("--tls");
    if (args.no_tls) words.emplace_back("--no-tls");
    if (args.pairing_at_boot) words.emplace_back("--pairing-at-boot");
    if (args.driver) option("--driver", *args.driver);
    if (args.machine != defaults.machine) option("--machine", std::string(machine_mode_name(args.machine)));
    if (args.update_url) option("--update-url", *args.update_url);
    if (args.log_file) option("--log-file", absolute(*args.log_file));
    // The option is repeated for its count: a verbose of 2 gives "--verbose --verbose".
    for (unsigned i = 0; i < args.verbose; ++i) words.emplace_back("--verbose");
    if (args.simulated_machine) words.emplace_back("--simulated-machine");
    return words;
}

std::optional<std::string> login_entry_text(const fs::path& program, const std::vector<std::string>& arguments) {
    std::string line;
    // The program path is quoted in any case, the arguments only where they need it. One control
    // character in either makes the whole entry fail, so no shortened command is written.
    if (!append_exec_argument(line, program.string(), true)) return std::nullopt;
    for (const auto& argument : arguments) {
        line += ' ';
        if (!append_exec_argument(line, argument, false)) return std::nullopt;
    }
    // Then the rules of a string value (a backslash doubled) and of Exec's
    // field codes (a percent sign doubled).
    std::string value;
    // A second layer over the finished quoting, undone first by whoever reads the file. The
    // argument 50%$x is quoted as "50%\$x" and stored as "50%%\\$x".
    for (const char c : line) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=" + value + "\n";
}

// Decides from the text alone whether the entry is in force: it needs the [Desktop Entry] group
// with Type=Application and no Hidden=true. A key given twice counts with its last value.
bool login_entry_present(std::string_view text) {
    bool in_group = false, seen_group = false, application = false, hidden = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // Without a further newline the rest becomes empty, which ends the loop after the last
        // line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header ends the group, so a Type or Hidden in a later group has no
            // effect.
            in_group = line == "[Desktop Entry]";
            seen_group = seen_group || in_group;
            continue;
        }
        if (!in_group) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        if (key == "Type") application = value == "Application";
        if (key == "Hidden") hidden = value == "true";
    }
    // Hidden=true switches an entry off while its file stays, so the file's existence alone does
    // not mean enabled.
    return seen_group && application && !hidden;
}

// Empty only when no path can be found. A missing file, or one that cannot be read and so yields
// no text, counts as not enabled.
std::optional<LoginItemState> login_item_enabled(const TrayStrings& strings) {
    const auto entry = login_entry_path();
    if (!entry) return std::nullopt;
    LoginItemState state{strings[kTextOpenAtLogin], false};
    std::error_code ec;
    if (fs::is_regular_file(*entry, ec)) {
        std::ifstream in(*entry, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        state.enabled = login_entry_present(text);
    }
    return state;
}

// On success returns the state the entry now has, which is the value of wanted.
Result<bool> set_login_item_at(const fs::path& entry, const fs::path& program,
                               const std::vector<std::string>& arguments, bool wanted) {
    if (!wanted) {
        // An entry that is already gone is what was asked for, so ENOENT is a success.
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return login_item_error(errno);
        return false;
    }
    const auto text = login_entry_text(update::stable_program_path(program), arguments);
    if (!text) return login_item_error(EINVAL);
    std::error_code ec;
    // The autostart folder may not exist yet in a new profile.
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return login_item_error(ec.value());
    if (auto written = write_file_atomically(entry, *text); !written) return login_item_error(errno_of(written.error()));
    return true;
}

Result<bool> set_login_item(bool wanted, const std::vector<std::string>& arguments) {
    const auto entry = login_entry_path();
    if (!entry) return login_item_error(ENOENT);
    // Handled before the program path is looked up, so switching off works even when that lookup
    // would fail.
    if (!wanted) return set_login_item_at(*entry, {}, {}, false);
    auto program = platform::current_exe();
    if (!program) return std::unexpected(std::move(program.error()));
    return set_login_item_at(*entry, *program, arguments, true);
}

void show_logs(const fs::path& log_file) {
    // Found in PATH here, so that the child only has to exec.
    const char* path_list = std::getenv("PATH");
    if (!path_list) return;
    std::string program;
    for (std::string_view rest = path_list;;) {
        // An empty part of PATH stands for the current folder, as in "/usr/bin::/bin". The search
        // stops at the first executable match.
        const auto colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) {
            program = candidate;
            break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (program.empty()) return;
    fs::path folder = log_file.parent_path();
    // A log file given as a bare name has no parent path and lies in the current folder.
    if (folder.empty()) folder = ".";
    const std::string argument = folder.string();
    // Built before the fork, because a child of a process with several threads should not
    // allocate: a lock held by another thread stays locked in it. The children only fork, exec and
    // exit.
    char* const argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
    // Started from a short-lived middle child, so that the file manager's
    // opener belongs to init once it is running and leaves no zombie here.
    const pid_t middle = ::fork();
    if (middle < 0) return;
    if (middle == 0) {
        const pid_t opener = ::fork();
        if (opener == 0) {
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    // Waits for the middle child alone, which exits at once, so the UI thread is not held while
    // the file manager runs. A wait broken off by a signal is repeated.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tessaline::tray
