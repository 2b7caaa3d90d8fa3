#include "gtk_toolkit.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <system_error>

namespace tessaline::tray {

namespace fs = std::filesystem;

namespace {

class GtkToolkit final : public TrayToolkit {
public:
    explicit GtkToolkit(fs::path icon_dir) : icon_dir_(std::move(icon_dir)) {
        term_source_ = g_unix_signal_add(SIGTERM, on_sigterm, this);
        int_source_ = g_unix_signal_add(SIGINT, on_sigint, this);
        watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                  on_watcher_vanished, this, nullptr);
    }

    ~GtkToolkit() override {
        for (const guint source : {term_source_, int_source_})
            if (source) g_source_remove(source);
        g_bus_unwatch_name(watch_);
        if (indicator_) g_object_unref(indicator_);
        if (menu_) gtk_widget_destroy(menu_);
        std::error_code ec;
        fs::remove_all(icon_dir_, ec);
    }

    Result<> build_menu(const std::vector<MenuEntry>& entries) override {
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& entry : entries) {
            GtkWidget* widget = nullptr;
            if (!entry.item) {
                widget = gtk_separator_menu_item_new();
            } else if (entry.check) {
                widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
            } else {
                widget = gtk_menu_item_new_with_label(entry.label.c_str());
            }
            if (!widget) return fail(fmt::format("cannot make the menu item {:?}", entry.label));
            if (entry.item) {
                gtk_widget_set_sensitive(widget, entry.enabled);
                auto& slot = items_[*entry.item];
                slot.widget = widget;
                slot.owner = this;
                slot.id = *entry.item;
                slot.handler = g_signal_connect(widget, "activate", G_CALLBACK(on_activate), &slot);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        gtk_widget_show_all(menu_);
        for (const auto& entry : entries)
            if (entry.item && !entry.visible) set_visible(*entry.item, false);
        return {};
    }

    // A new file for each image: the indicator's host reloads an icon only
    // when its name changes.
    Result<std::string> make_icon(const TrayImage& image) override {
        auto png = encode_png(image);
        if (!png) return std::unexpected(std::move(png.error()));
        const std::string name = fmt::format("tessaline-{}", ++icon_counter_);
        const auto path = icon_dir_ / (name + ".png");
        FILE* file = std::fopen(path.c_str(), "wbe");
        if (!file) return fail(fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
        const bool written = std::fwrite(png->data(), 1, png->size(), file) == png->size();
        if (std::fclose(file) != 0 || !written) return fail(fmt::format("{}: cannot write the icon", path.string()));
        return name;
    }

    Result<> show_icon(const std::string& icon, std::string_view tooltip) override {
        tooltip_ = std::string(tooltip);
        indicator_ = make_indicator(icon);
        if (!indicator_) return fail("cannot show the tray icon: the status icon could not be made");
        icon_name_ = icon;
        return {};
    }

    int small_icon_size() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
        const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return 24 * (scale > 0 ? scale : 1);
    }

    Result<> set_icon(const std::string& icon) override {
        if (indicator_) app_indicator_set_icon_full(indicator_, icon.c_str(), tooltip_.c_str());
        if (!icon_name_.empty() && icon_name_ != icon) {
            std::error_code ec;
            fs::remove(icon_dir_ / (icon_name_ + ".png"), ec);
        }
        icon_name_ = icon;
        return {};
    }

    void set_tooltip(std::string_view text) override {
        tooltip_ = std::string(text);
        if (!indicator_) return;
        app_indicator_set_title(indicator_, tooltip_.c_str());
        if (!icon_name_.empty()) app_indicator_set_icon_full(indicator_, icon_name_.c_str(), tooltip_.c_str());
    }

    void set_label(MenuItem item, std::string_view text) override {
        if (auto* slot = find(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(slot->widget), std::string(text).c_str());
    }

    void set_enabled(MenuItem item, bool enabled) override {
        if (auto* slot = find(item)) gtk_widget_set_sensitive(slot->widget, enabled);
    }

    void set_visible(MenuItem item, bool visible) override {
        if (auto* slot = find(item)) gtk_widget_set_visible(slot->widget, visible);
    }

    void set_checked(MenuItem item, bool checked) override {
        auto* slot = find(item);
        if (!slot || !GTK_IS_CHECK_MENU_ITEM(slot->widget)) return;
        // Setting the mark activates the item: not a click of the user's.
        g_signal_handler_block(slot->widget, slot->handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(slot->widget), checked);
        g_signal_handler_unblock(slot->widget, slot->handler);
    }

    bool checked(MenuItem item) override {
        auto* slot = find(item);
        return slot && GTK_IS_CHECK_MENU_ITEM(slot->widget) &&
               gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(slot->widget));
    }

    bool wait(std::chrono::milliseconds limit) override {
        bool timed_out = false;
        const guint timer = g_timeout_add(static_cast<guint>(limit.count()), on_timeout, &timed_out);
        g_main_context_iteration(nullptr, TRUE);
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (!timed_out) g_source_remove(timer);
        remake_unconnected_indicator();
        const bool quit = quit_requested_;
        quit_requested_ = false;
        return quit;
    }

    std::optional<int> take_quit_signal() override { return std::exchange(quit_signal_, std::nullopt); }

    std::vector<MenuItem> take_clicks() override { return std::exchange(clicks_, {}); }

    void show_warning(std::string_view text) override {
        run_dialog(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                          std::string(text).c_str()));
    }

    // Through the desktop's notification service, replacing the notice shown
    // before; a desktop without one gets a dialog instead, so that the
    // notice is seen either way.
    void show_notice(std::string_view text) override {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GVariant* reply = nullptr;
        if (bus) {
            GVariantBuilder actions;
            g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
            GVariantBuilder hints;
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                "Notify",
                g_variant_new("(susssasa{sv}i)", "Tessaline", notice_id_, "", "Tessaline", std::string(text).c_str(),
                              &actions, &hints, -1),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNoticeTimeoutMs, nullptr, &error);
            g_object_unref(bus);
        }
        if (reply) {
            g_variant_get(reply, "(u)", &notice_id_);
            g_variant_unref(reply);
            return;
        }
        if (error) g_error_free(error);
        run_dialog(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                          std::string(text).c_str()));
    }

private:
    // A notification service answers at once; one that does not is as good
    // as none.
    static constexpr int kNoticeTimeoutMs = 2000;
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    static constexpr auto kConnectGrace = std::chrono::seconds(2);
    static constexpr int kMaxRemakes = 3;

    // An indicator showing the icon, the tooltip and the menu; null when it
    // cannot be made.
    AppIndicator* make_indicator(const std::string& icon) {
        AppIndicator* indicator = app_indicator_new_with_path(
            "tessaline-app", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
        if (!indicator) return nullptr;
        app_indicator_set_icon_theme_path(indicator, icon_dir_.c_str());
        app_indicator_set_icon_full(indicator, icon.c_str(), tooltip_.c_str());
        app_indicator_set_title(indicator, tooltip_.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu_));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        made_at_ = std::chrono::steady_clock::now();
        return indicator;
    }

    // The indicator library makes its proxy of the watcher when it first
    // sees the watcher's name, from a bus connection that it asks for at the
    // same time. When the name is seen first the proxy is never made, and the
    // icon never reaches the status area while the watcher stays. An
    // indicator still unconnected a while after it was made, with a watcher
    // on the bus, is made again, at the same object path.
    void remake_unconnected_indicator() {
        if (connected_ || !indicator_ || !watcher_present_) return;
        gboolean connected = FALSE;
        g_object_get(indicator_, "connected", &connected, nullptr);
        if (connected) {
            connected_ = true;
            return;
        }
        const auto since = std::max(made_at_, watcher_seen_at_);
        if (remakes_ >= kMaxRemakes || std::chrono::steady_clock::now() - since < kConnectGrace) return;
        ++remakes_;
        // Disposed by force, it gives up its object path and its menu's for
        // the new one; the failed start left it a reference to itself. Our
        // reference is left too: the library's dispose, run again at the
        // last unref, would release its menu server twice.
        g_object_run_dispose(G_OBJECT(indicator_));
        indicator_ = make_indicator(icon_name_);
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<GtkToolkit*>(data);
        self->watcher_present_ = true;
        self->watcher_seen_at_ = std::chrono::steady_clock::now();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<GtkToolkit*>(data)->watcher_present_ = false;
    }

    struct Slot {
        GtkWidget* widget = nullptr;
        GtkToolkit* owner = nullptr;
        MenuItem id{};
        gulong handler = 0;
    };

    Slot* find(MenuItem item) {
        auto it = items_.find(item);
        return it == items_.end() ? nullptr : &it->second;
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* slot = static_cast<Slot*>(data);
        slot->owner->clicks_.push_back(slot->id);
    }

    static gboolean on_timeout(gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    }

    // Modal, until the user closes it or a signal ends the program: a
    // dialog nobody reads must not keep a logout's SIGTERM waiting.
    void run_dialog(GtkWidget* dialog) {
        gtk_window_set_title(GTK_WINDOW(dialog), "Tessaline");
        dialog_ = dialog;
        gtk_dialog_run(GTK_DIALOG(dialog));
        dialog_ = nullptr;
        gtk_widget_destroy(dialog);
    }

    // The first SIGINT or SIGTERM asks the program to stop; both handlers
    // then go, so that a second signal ends the process at once, as the
    // console's second Ctrl-C does.
    void on_quit_signal(int signal) {
        quit_requested_ = true;
        quit_signal_ = signal;
        if (dialog_) gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CLOSE);
        const guint other = signal == SIGTERM ? std::exchange(int_source_, 0) : std::exchange(term_source_, 0);
        if (other) g_source_remove(other);
        (signal == SIGTERM ? term_source_ : int_source_) = 0;
    }
    static gboolean on_sigterm(gpointer data) {
        static_cast<GtkToolkit*>(data)->on_quit_signal(SIGTERM);
        return G_SOURCE_REMOVE;
    }
    static gboolean on_sigint(gpointer data) {
        static_cast<GtkToolkit*>(data)->on_quit_signal(SIGINT);
        return G_SOURCE_REMOVE;
    }

    fs::path icon_dir_;
    GtkWidget* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    std::map<MenuItem, Slot> items_;
    std::vector<MenuItem> clicks_;
    std::string tooltip_;
    std::string icon_name_;
    unsigned icon_counter_ = 0;
    guint32 notice_id_ = 0;  // the notice on screen, which the next replaces
    bool quit_requested_ = false;
    std::optional<int> quit_signal_;
    guint term_source_ = 0;
    guint int_source_ = 0;
    GtkWidget* dialog_ = nullptr;  // the modal dialog on screen
    guint watch_ = 0;
    bool watcher_present_ = false;
    bool connected_ = false;  // once connected, the library follows the watcher itself
    int remakes_ = 0;
    std::chrono::steady_clock::time_point made_at_;
    std::chrono::steady_clock::time_point watcher_seen_at_;
};

}  // namespace

Result<std::unique_ptr<TrayToolkit>> make_gtk_toolkit() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
        return fail("cannot show the tray icon: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    if (!gtk_init_check(nullptr, nullptr)) {
        const std::string name = x11 && *x11 ? x11 : wayland;
        return fail(fmt::format("cannot show the tray icon: cannot open the display {}", name));
    }
    const fs::path icon_dir = fs::path(g_get_user_runtime_dir()) / fmt::format("tessaline-app-{}", ::getpid());
    std::error_code ec;
    fs::remove_all(icon_dir, ec);
    if (!fs::create_directory(icon_dir, ec) || ec)
        return fail(fmt::format("cannot show the tray icon: {}: {}", icon_dir.string(), ec ? ec.message() : "exists"));
    fs::permissions(icon_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return std::unique_ptr<TrayToolkit>(new GtkToolkit(icon_dir));
}

}  // namespace tessaline::tray
