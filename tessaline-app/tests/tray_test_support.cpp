/*
 * Gives the tray's tests their surroundings: a log file for the process that can be read back as
 * records, loopback port helpers, and a toolkit that draws nothing and records what it is told.
 * The log is set up by a GoogleTest environment registered during static initialization, so it is
 * ready before the first test runs. The toolkit notes calls as text, mirrors the item state that
 * the calls would produce, and feeds the tray loop from the script run inside wait(): clicks and
 * quit requests made there are handed out afterwards, once each.
 */
#include "tray_test_support.hpp"

#include "logging/logging.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tessaline/testing/temp_dir.hpp>

#include <cstdlib>
#include <fmt/format.h>
#include <thread>

namespace tessaline::tray::testing {

namespace {

// Logging is set up once per process: into a file of its own temporary folder.
class LogFile : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("SPDLOG_LEVEL");
        // The variable is removed first, so that a log level set in the caller's shell cannot
        // change which records the tests find.
        init_logging(0, dir_ / "test.log");
    }
    std::filesystem::path path() const { return dir_ / "test.log"; }

private:
    // Lives as long as the environment object, so the log file's folder is there for all tests.
    tessaline::testing::TempDir dir_;
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The pointer
// is kept only to ask for the path.
LogFile* const log_file = static_cast<LogFile*>(::testing::AddGlobalTestEnvironment(new LogFile));

// Fills in the address and returns a new, unconnected TCP socket, or -1 on failure. The caller has
// to close it.
int loopback_socket(std::uint16_t port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

// Reads the whole file again on each call, so the result also holds records from earlier tests in
// the process.
std::vector<std::string> log_records() {
    const std::string text = tessaline::testing::read_file(log_file->path());
    std::vector<std::string> records;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        // A last line without a newline still counts; start then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // The level is searched from column 27, past any padding spaces. A line too short for that
        // gives npos here and is dropped below.
        const auto level = line.find_first_not_of(' ', 27);
        if (line.size() > 27 && level != std::string::npos) records.push_back(line.substr(level));
    }
    return records;
}

std::vector<std::string> log_records_of(std::string_view target) {
    std::vector<std::string> matching;
    // The space before and the colon and space after make the target match whole:
    // "tessaline_core::tray" does not find records of "tessaline_core::tray::desktop".
    const std::string marker = fmt::format(" {}: ", target);
    for (auto& record : log_records())
        if (record.find(marker) != std::string::npos) matching.push_back(record);
    return matching;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved and another process could take
// it.
std::uint16_t free_port() {
    sockaddr_in address{};
    const int fd = loopback_socket(0, address);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    const std::uint16_t port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Makes a real connection, which a listener sees open and close again. Any failure, even to create
// the socket, reads as not open.
bool port_open(std::uint16_t port) {
    sockaddr_in address{};
    const int fd = loopback_socket(port, address);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// These names become part of the recorded calls, so changing one changes the strings that tests
// compare.
std::string_view item_name(MenuItem item) {
    switch (item) {
        case MenuItem::StatusLine: return "StatusLine";
        case MenuItem::Restart: return "Restart";
        case MenuItem::OpenPairing: return "OpenPairing";
        case MenuItem::ShowLogs: return "ShowLogs";
        case MenuItem::LoginItem: return "LoginItem";
        case MenuItem::Quit: return "Quit";
        case MenuItem::Hint: return "Hint";
        case MenuItem::Address: return "Address";
    }
    return "?";
}

void RecordingToolkit::click(MenuItem item) {
    // Changes the mirrored state directly and leaves no line in calls, as the tray did not ask for
    // it.
    if (items[item].check) items[item].checked = !items[item].checked;
    pending_clicks.push_back(item);
}

// The prefix sets how narrow the count is: "set_label" counts label changes of all items,
// "set_label StatusLine" those of one.
std::size_t RecordingToolkit::count_calls(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.starts_with(prefix);
    return n;
}

// The call is recorded even when it is scripted to fail, but menu and items then keep their former
// contents.
Result<> RecordingToolkit::build_menu(const std::vector<MenuEntry>& entries) {
    calls.push_back("build_menu");
    if (fail_build_menu) return fail("cannot append the menu item");
    menu = entries;
    // Separators have no item and stay in menu only. Later setters change items, while menu
    // remains as it was built.
    for (const auto& entry : entries)
        if (entry.item) items[*entry.item] = entry;
    return {};
}

Result<std::string> RecordingToolkit::make_icon(const TrayImage& image) {
    calls.push_back(fmt::format("make_icon {}", image.side));
    // Failed makes add no icon, so once the index is reached each later make fails too: with 1,
    // the first call returns icon-0 and the second and third both fail.
    if (fail_make_icon_at && icons.size() >= *fail_make_icon_at) return fail("the icon could not be made");
    icons.push_back(image);
    return fmt::format("icon-{}", icons.size() - 1);
}

Result<> RecordingToolkit::show_icon(const std::string& icon, std::string_view text) {
    calls.push_back(fmt::format("show_icon {} {}", icon, text));
    if (fail_show_icon) return fail("cannot show the tray icon: no display");
    tooltip = std::string(text);
    return {};
}

Result<> RecordingToolkit::set_icon(const std::string& icon) {
    calls.push_back(fmt::format("set_icon {}", icon));
    return {};
}

void RecordingToolkit::set_tooltip(std::string_view text) {
    calls.push_back(fmt::format("set_tooltip {}", text));
    tooltip = std::string(text);
}

void RecordingToolkit::set_label(MenuItem item, std::string_view text) {
    calls.push_back(fmt::format("set_label {} {}", item_name(item), text));
    items[item].label = std::string(text);
}

void RecordingToolkit::set_enabled(MenuItem item, bool enabled) {
    calls.push_back(fmt::format("set_enabled {} {}", item_name(item), enabled));
    items[item].enabled = enabled;
}

void RecordingToolkit::set_visible(MenuItem item, bool visible) {
    calls.push_back(fmt::format("set_visible {} {}", item_name(item), visible));
    items[item].visible = visible;
}

void RecordingToolkit::set_checked(MenuItem item, bool checked) {
    calls.push_back(fmt::format("set_checked {} {}", item_name(item), checked));
    items[item].checked = checked;
}

bool RecordingToolkit::wait(std::chrono::milliseconds) {
    // Counted before the script runs, so the script sees 1 on the first pass.
    ++passes;
    if (script) script(*this);
    // A short pause instead of the toolkit's wait, so that the loop does
    // not spin while the server thread works.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reading the flag also clears it, so one request ends one wait only.
    return std::exchange(quit_message, false);
}

// Hands over the clicks oldest first and empties the queue, so none is handled twice.
std::vector<MenuItem> RecordingToolkit::take_clicks() {
    std::vector<MenuItem> clicks(pending_clicks.begin(), pending_clicks.end());
    pending_clicks.clear();
    return clicks;
}

void RecordingToolkit::show_warning(std::string_view text) {
    calls.push_back(fmt::format("show_warning {}", text));
    warnings.emplace_back(text);
}

void RecordingToolkit::show_notice(std::string_view text) {
    calls.push_back(fmt::format("show_notice {}", text));
    notices.emplace_back(text);
}

std::optional<LoginItemState> RecordingToolkit::login_item_enabled(const TrayStrings& strings) {
    calls.push_back("login_item_enabled");
    if (!login_state) return std::nullopt;
    // Only the tick comes from the scripted state; the label is taken from the table passed in, so
    // it follows the language under test.
    return LoginItemState{strings[kTextOpenAtLogin], login_state->enabled};
}

Result<bool> RecordingToolkit::set_login_item(bool wanted, const std::vector<std::string>& arguments) {
    calls.push_back(fmt::format("set_login_item {}", wanted));
    // Stored before login_layer answers, so refused attempts leave their arguments too.
    // login_state is not updated by the outcome.
    login_arguments.push_back(arguments);
    return login_layer(wanted);
}

void RecordingToolkit::show_logs(const std::filesystem::path& log_file) {
    calls.push_back(fmt::format("show_logs {}", log_file.string()));
    shown_logs.push_back(log_file);
}

}  // namespace tessaline::tray::testing
