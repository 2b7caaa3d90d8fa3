#pragma once
// What the tray's UI loop needs of a desktop toolkit: a status icon with a
// menu, a wait for input, the clicks since the last pass, a modal warning,
// and the desktop's login item and file manager. The program's own toolkit
// layer implements it; the tests give a recorder.

#include "error.hpp"
#include "tray/icons.hpp"
#include "tray/login_item.hpp"
#include "tray/texts.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::tray {

// Hint and Address are lines of information under the status line, shown
// only when they have something to say.
enum class MenuItem : std::uint8_t { StatusLine, Restart, OpenPairing, ShowLogs, LoginItem, Quit, Hint, Address };

// One row of the menu: an item, or a separator when item is none.
struct MenuEntry {
    std::optional<MenuItem> item;
    std::string label;
    bool enabled = false;
    bool check = false;    // a check item
    bool checked = false;  // its mark at start
    bool visible = true;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

class TrayToolkit {
public:
    virtual ~TrayToolkit() = default;

    // Builds the menu, one append per entry, in order.
    [[nodiscard]] virtual Result<> build_menu(const std::vector<MenuEntry>& entries) = 0;
    // The desktop's small-icon size in pixels, asked afresh for each image.
    virtual int small_icon_size() = 0;
    // Makes the toolkit's icon from the pixels; its name for show and set.
    [[nodiscard]] virtual Result<std::string> make_icon(const TrayImage& image) = 0;
    // Shows the status icon with the menu, the tooltip and the icon.
    [[nodiscard]] virtual Result<> show_icon(const std::string& icon, std::string_view tooltip) = 0;
    [[nodiscard]] virtual Result<> set_icon(const std::string& icon) = 0;
    virtual void set_tooltip(std::string_view text) = 0;
    virtual void set_label(MenuItem item, std::string_view text) = 0;
    virtual void set_enabled(MenuItem item, bool enabled) = 0;
    virtual void set_visible(MenuItem item, bool visible) = 0;
    // Sets a check item's mark without reporting it as a click.
    virtual void set_checked(MenuItem item, bool checked) = 0;
    virtual bool checked(MenuItem item) = 0;

    // Waits until input comes or the limit passes; true when the desktop
    // asked the program to quit (a signal, the session's end).
    virtual bool wait(std::chrono::milliseconds limit) = 0;
    // The signal (SIGINT, SIGTERM) behind the last quit that wait reported,
    // taken once; none when the quit came otherwise.
    virtual std::optional<int> take_quit_signal() { return std::nullopt; }
    // The clicks since the last call, in order.
    virtual std::vector<MenuItem> take_clicks() = 0;
    // Modal: returns when the user closes it.
    virtual void show_warning(std::string_view text) = 0;
    // A short message that goes away by itself (the desktop's
    // notifications); does not wait for the user.
    virtual void show_notice(std::string_view text) = 0;

    virtual std::optional<LoginItemState> login_item_enabled(const TrayStrings& strings) {
        return tray::login_item_enabled(strings);
    }
    [[nodiscard]] virtual Result<bool> set_login_item(bool wanted, const std::vector<std::string>& arguments) {
        return tray::set_login_item(wanted, arguments);
    }
    virtual void show_logs(const std::filesystem::path& log_file) { tray::show_logs(log_file); }
};

}  // namespace tessaline::tray
