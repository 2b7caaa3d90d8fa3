#pragma once
// Shared by the tray's tests: the records of this process's log file, a
// free loopback port, a scripted recording toolkit.

#include "tray/toolkit.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline::tray::testing {

// Every record logged so far in this test process, from the level on
// ("WARN tessaline_core::tray::desktop: ...").
std::vector<std::string> log_records();
// Those of one target with the level, in order.
std::vector<std::string> log_records_of(std::string_view target);

// A port that nothing listened on a moment ago.
std::uint16_t free_port();
// Whether something accepts connections on 127.0.0.1 at the port.
bool port_open(std::uint16_t port);

// Records every call; clicks and quit messages come from the script, which
// runs once at the start of each wait (on the UI thread).
class RecordingToolkit : public TrayToolkit {
public:
    using Script = std::function<void(RecordingToolkit&)>;

    std::vector<std::string> calls;  // "set_label StatusLine Tessaline — Running", ...
    std::vector<MenuEntry> menu;
    std::map<MenuItem, MenuEntry> items;  // the present state of each item
    std::string tooltip;
    std::vector<TrayImage> icons;  // every image made, in order
    std::vector<std::string> warnings;
    std::vector<std::string> notices;
    std::vector<std::filesystem::path> shown_logs;
    std::vector<std::vector<std::string>> login_arguments;  // of each set_login_item
    std::deque<MenuItem> pending_clicks;
    bool quit_message = false;
    std::optional<int> quit_signal;  // what sent the next quit message, when a signal did
    std::size_t passes = 0;
    Script script;

    // Scripted answers and failures.
    int icon_size = 16;
    bool fail_build_menu = false;
    bool fail_show_icon = false;
    std::optional<std::size_t> fail_make_icon_at;  // the index of the first make that fails
    std::optional<LoginItemState> login_state = LoginItemState{"Open at login", false};
    std::function<Result<bool>(bool)> login_layer = [](bool wanted) -> Result<bool> { return wanted; };

    // A click as the desktop makes it: a check item's mark flips first.
    void click(MenuItem item);
    std::size_t count_calls(std::string_view prefix) const;

    Result<> build_menu(const std::vector<MenuEntry>& entries) override;
    int small_icon_size() override { return icon_size; }
    Result<std::string> make_icon(const TrayImage& image) override;
    Result<> show_icon(const std::string& icon, std::string_view text) override;
    Result<> set_icon(const std::string& icon) override;
    void set_tooltip(std::string_view text) override;
    void set_label(MenuItem item, std::string_view text) override;
    void set_enabled(MenuItem item, bool enabled) override;
    void set_visible(MenuItem item, bool visible) override;
    void set_checked(MenuItem item, bool checked) override;
    bool checked(MenuItem item) override { return items[item].checked; }
    bool wait(std::chrono::milliseconds limit) override;
    std::optional<int> take_quit_signal() override { return std::exchange(quit_signal, std::nullopt); }
    std::vector<MenuItem> take_clicks() override;
    void show_warning(std::string_view text) override;
    void show_notice(std::string_view text) override;
    std::optional<LoginItemState> login_item_enabled(const TrayStrings& strings) override;
    Result<bool> set_login_item(bool wanted, const std::vector<std::string>& arguments) override;
    void show_logs(const std::filesystem::path& log_file) override;
};

std::string_view item_name(MenuItem item);

}  // namespace tessaline::tray::testing
