#include "shell/tray.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/app.h"
#include "platform/tray_icon.h"
#include "relay/mod.h"
#include "services/discord.h"
#include "shell/boot.h"
#include "shell/game.h"
#include "shell/state.h"
#include "steam/steam.h"

namespace quarnel::tray {

std::atomic<bool> CREATED{false};

namespace {

constexpr std::string_view kTarget = "quarnel_lib::tray";

// Event-loop thread only, except the timings (set before the loop runs).
Timings g_timings;
std::unique_ptr<platform::TrayIcon> g_icon;
std::string g_create_error;    // why the last attempt to create the icon failed
std::set<std::string> g_told;  // reasons already logged by residency
std::size_t g_retries = 0;     // timed rebuilds done for a host that never came
platform::Timer g_retry;
// A just-built icon waits for its host's first answer; work held off meanwhile
// runs once it is in.
bool g_awaiting_host = false;
platform::Timer g_answer_timer;
bool g_asked_for_library = false;  // the icon registered on the library's behalf
std::vector<std::function<void()>> g_after_answer;
// A host that let the icon go gets host_wait to come back.
platform::Timer g_lost_timer;

struct ItemData {
    platform::App* app;
    std::string id;
};

void on_menu_event(platform::App& app, const std::string& id) {
    if (id == "relay-toggle") {
        relay::request_allow(app, !relay::R.allowed.load());
        // The check item has ticked itself (GTK flips it on activate); the
        // consent branch changes nothing yet, so the menu is built again
        // from the state as it is.
        refresh(app);
    } else if (id == "open") {
        show_window(app);
    } else if (id == "quit") {
        quit(app);
    }
}

GtkWidget* add_item(platform::App& app, GtkWidget* menu, GtkWidget* item, const char* id) {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* d = static_cast<ItemData*>(data);
            on_menu_event(*d->app, d->id);
        }),
        new ItemData{&app, id}, +[](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void schedule_retry(platform::App& app);

// A host that has not taken the icon some seconds after it was built gets
// a freshly built one; after the last timed try only later refreshes and the
// library's own watch of the host bring it.
void check_host(platform::App& app) {
    if (!g_icon || g_icon->connected()) return;
    // While the first answer is awaited, that wait sees to an icon the tray
    // has not taken (answer_due); the table goes on after it.
    if (g_awaiting_host) {
        schedule_retry(app);
        return;
    }
    log::info(kTarget, "tray: no tray host has taken the icon yet - building it again");
    g_icon->recreate();
    ++g_retries;
    schedule_retry(app);
}

void schedule_retry(platform::App& app) {
    g_retry.cancel();
    if (g_retries >= g_timings.rebuilds.size()) return;
    if (auto t = app.post_delayed(g_timings.rebuilds[g_retries], [&app] { check_host(app); })) g_retry = std::move(*t);
}

// A resident client whose icon no host holds must not be left without a
// window: the user would have no way back to it.
void show_if_stranded(platform::App& app) {
    if (!g_icon || g_icon->connected() || !relay::any_resident() || app.any_window_visible()) return;
    log::warn(kTarget, "tray: no tray host holds the icon and no window is open - showing the game window again");
    show_window(app);
}

// The host's first answer for the icon just built: held or not, the work
// waiting for it runs, and a client left without a way back shows its window.
void host_answered(platform::App& app, bool held) {
    if (!g_awaiting_host) return;
    g_awaiting_host = false;
    g_answer_timer.cancel();
    auto waiting = std::exchange(g_after_answer, {});
    for (auto& work : waiting) (void)app.post(std::move(work));
    // After the work: an exit it asks for goes first, and nothing is shown
    // by a client that is ending.
    if (!held) (void)app.post([&app] { show_if_stranded(app); });
}

// libayatana-appindicator (0.5.92 here) says FALSE about 0.15 s after the
// icon is built when no host is on the bus, TRUE once a host has taken it,
// and FALSE when the host's name leaves the bus; it registers again by
// itself when a host comes back.
void on_connection_changed(platform::App& app, bool connected) {
    if (g_awaiting_host) {
        host_answered(app, connected);
        return;
    }
    if (connected) {
        g_lost_timer.cancel();
        return;
    }
    if (auto t = app.post_delayed(g_timings.host_wait, [&app] { show_if_stranded(app); })) g_lost_timer = std::move(*t);
}

void answer_due(platform::App& app);

void arm_answer_timer(platform::App& app) {
    if (auto t = app.post_delayed(g_timings.host_wait, [&app] { answer_due(app); })) g_answer_timer = std::move(*t);
}

// host_wait has passed without an answer. The indicator library can miss
// its registration at start-up: when it hears of the tray's watcher before
// its own bus connection is in, it never asks the watcher (GLib's critical
// "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"),
// says nothing, and only a tray that restarts would bring the icon. Seen
// about once in twenty starts, more often on a loaded machine. Building the
// icon again does not mend it: the missed one is never let go and keeps
// its object path, so the tray would read its menu from then on. A tray
// that is on the bus but has not answered is asked on the library's behalf,
// and the answer awaited once more.
void answer_due(platform::App& app) {
    bool held = g_icon && g_icon->connected();
    if (!held && g_icon && g_icon->watcher_on_bus() && !g_asked_for_library) {
        g_asked_for_library = true;
        log::info(kTarget, "tray: the tray has not taken the icon yet - registering it with the tray directly");
        g_icon->register_for_library();
        arm_answer_timer(app);
        return;
    }
    host_answered(app, held);
}

void await_host(platform::App& app) {
    g_awaiting_host = true;
    g_asked_for_library = false;
    arm_answer_timer(app);
}

void create_icon(platform::App& app, const std::string& steam) {
    auto menu = build_menu(app, steam);
    if (!menu) {
        log::warn(kTarget, "tray: could not build the menu");
        return;
    }
    platform::TrayIcon::Options options;
    options.id = kIconId;
    options.tooltip = "Quarnel";
    options.on_activate = [&app] { show_window(app); };
    options.on_connection_changed = [&app](bool connected) { on_connection_changed(app, connected); };
    const auto& image = app.info().default_window_icon;
    if (!image) {
        g_object_ref_sink(*menu);
        g_object_unref(*menu);
        g_create_error = "this build has no window icon";
        log::error(kTarget, "tray: this build has no window icon, so there is nothing to show");
        return;
    }
    options.image = *image;
    options.image_dir = std::filesystem::path(g_get_user_runtime_dir()) / app.info().identifier / "tray";
    auto icon = platform::TrayIcon::create(std::move(options), *menu);
    if (!icon) {
        g_create_error = "could not create the icon: " + icon.error();
        log::error(kTarget, "tray: could not create the icon: {}", icon.error());
        return;
    }
    g_icon = std::move(*icon);
    g_create_error.clear();
    CREATED.store(true);
    log::info(kTarget, "tray: created (the client now stays resident for Steam)");
    await_host(app);
    schedule_retry(app);
}

}  // namespace

void set_timings(Timings timings) { g_timings = std::move(timings); }

std::string steam_line(bool running, bool ready, bool quitting) {
    if (quitting || !running) return "Steam: not paired";
    return ready ? "Steam: connected" : "Steam: connecting\u2026";
}

std::string relay_line(bool allowed, bool connected, bool accepting, std::uint64_t sessions) {
    if (!allowed) return "Relaying: off";
    if (!connected) return "Relaying: connecting\u2026";
    if (accepting) {
        if (sessions == 0) return "Relaying: on (idle)";
        if (sessions == 1) return "Relaying: on (1 player)";
        return fmt::format("Relaying: on ({} players)", sessions);
    }
    if (sessions >= 1) return fmt::format("Relaying: paused ({} finishing)", sessions);
    return "Relaying: paused while the game is open";
}

std::string tooltip(bool steam_ready) { return steam_ready ? "Quarnel \u2014 Steam ready" : "Quarnel"; }

void refresh(platform::App& app) {
    if (auto r = app.post([&app] { apply(app); }); !r)
        log::warn(kTarget, "tray: could not reach the event loop: {}", r.error());
}

void apply(platform::App& app) {
    if (!CREATED.load() && !relay::any_resident()) return;
    const auto& s = steam::STEAM;
    std::string steam = steam_line(s.running.load(), s.ready.load(), s.quitting.load());
    if (CREATED.load()) {
        if (!g_icon) return;
        g_icon->set_tooltip(tooltip(s.ready.load()));
        if (auto menu = build_menu(app, steam)) g_icon->set_menu(*menu);
        return;
    }
    create_icon(app, steam);
}

std::expected<GtkMenu*, std::string> build_menu(platform::App& app, const std::string& steam) {
    const auto& stats = *relay::R.stats;
    bool allowed = relay::R.allowed.load();
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("the menu could not be created"));

    GtkWidget* status = add_item(app, menu, gtk_menu_item_new_with_label(steam.c_str()), "status");
    gtk_widget_set_sensitive(status, FALSE);
    std::string relay_text = relay_line(allowed, stats.connected.load(), stats.accepting.load(), stats.sessions.load());
    GtkWidget* relay_status = add_item(app, menu, gtk_menu_item_new_with_label(relay_text.c_str()), "relay-status");
    gtk_widget_set_sensitive(relay_status, FALSE);
    GtkWidget* toggle = gtk_check_menu_item_new_with_label("Help other players connect (relay)");
    // The tick is set before the handler is connected, so setting it is no
    // choice of the user's.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(toggle), allowed);
    add_item(app, menu, toggle, "relay-toggle");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add_item(app, menu, gtk_menu_item_new_with_label("Open Quarnel"), "open");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add_item(app, menu, gtk_menu_item_new_with_label("Quit"), "quit");
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
}

void show_window(platform::App& app) {
    if (auto* w = app.window("game")) {
        w->show();
        w->unminimize();
        w->focus();
        discord::send(discord::cmd::Visible{true});
        return;
    }
    if (auto* w = app.window("boot")) {
        log::info(kTarget, "tray: no game window yet - showing the splash");
        w->show();
        w->unminimize();
        w->focus();
        return;
    }
    if (state::of(app).launched.load()) {
        log::warn(kTarget, "tray: the game window is gone - starting again from the splash");
    } else {
        log::warn(kTarget, "tray: the game window was never built - starting again from the splash");
    }
    game::defer_to_event_loop(app, [&app] {
        if (auto r = boot::create(app); !r) log::error(kTarget, "tray: could not rebuild the splash: {}", r.error());
    });
}

void quit(platform::App& app) {
    steam::STEAM.quitting.exchange(true);
    relay::R.quitting.exchange(true);
    relay::stop();
    app.exit(0);
}

Residency residency() {
    if (!relay::any_resident()) return Residency::Leave;
    if (g_icon && g_icon->connected()) return Residency::Stay;
    if (g_icon && g_awaiting_host) return Residency::Undecided;
    std::string why;
    if (g_icon) {
        why = "no tray host has taken the icon";
    } else if (!g_create_error.empty()) {
        why = g_create_error;
    } else {
        why = "the icon is not up yet";
    }
    if (g_told.insert(why).second)
        log::warn(kTarget, "tray: not staying resident, as there is no tray icon to come back through ({})", why);
    return Residency::Leave;
}

void after_host_answer(platform::App& app, std::function<void()> work) {
    if (g_awaiting_host) {
        g_after_answer.push_back(std::move(work));
    } else {
        (void)app.post(std::move(work));
    }
}

}  // namespace quarnel::tray
