// The tray's one rule, decided here and nowhere else:
//
//   While the client runs, the user has a way back to it: a window of the
//   client is on screen, or a tray host holds the icon with its whole menu.
//   When neither holds for twice host_wait, the client shows its game window
//   (else the splash, else a consent window still waiting for its page, else
//   a new splash), with one line saying why.
//
// What follows from it:
// - The client stays resident (hides the game window, refuses exits) only
//   with a tray to come back through: one that holds the icon or is on the
//   bus to take it (stays_resident); a resident client builds its icon
//   before it decides. Without a tray it leaves as asked.
// - The icon is built once and never again, so that its menu stays whole:
//   the indicator library keeps a superseded indicator's object path, and a
//   host read an empty menu there. A tray on the bus that does not take the
//   icon is asked on the library's behalf (platform/tray_icon.cpp), and has
//   host_wait for that before the rule shows a window.
// - Residency does not enter the rule: an icon that lost its host with no
//   window open is no way back whether or not the client is resident.
// - The rule is looked at after everything that can take a way back away:
//   a refresh (a window hidden to the tray, a change of the relay or the
//   Steam link), the icon's host coming or going, a window that went.
#include "shell/tray.h"

#include <gtk/gtk.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/app.h"
#include "platform/tray_icon.h"
#include "relay/consent.h"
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
std::string g_create_error;     // why the last attempt to create the icon failed
std::set<std::string> g_told;   // reasons already logged by stays_resident
platform::Timer g_no_way_back;  // runs while the user has no way back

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

bool way_back(platform::App& app) { return (g_icon && g_icon->connected()) || app.any_window_visible(); }

// The rule's answer when neither way back has held for its time.
void show_a_way_back(platform::App& app) {
    auto* consent = app.window(relay::consent::kWindowLabel);
    bool game = app.window("game"), boot = app.window("boot");
    const char* what = game      ? "the game window again"
                       : boot    ? "the splash"
                       : consent ? "the consent window"
                                 : "a new splash";
    log::warn(kTarget, "tray: no tray host holds the icon and no window is open - showing {}", what);
    if (!game && !boot && consent) {
        consent->show();
        consent->focus();
        return;
    }
    show_window(app);
}

void keep_a_way_back(platform::App& app) {
    if (way_back(app)) {
        g_no_way_back.cancel();
        return;
    }
    if (g_no_way_back.pending()) return;
    if (auto t = app.post_delayed(2 * g_timings.host_wait, [&app] {
            if (!way_back(app)) show_a_way_back(app);
        }))
        g_no_way_back = std::move(*t);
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
    options.on_change = [&app] { keep_a_way_back(app); };
    options.register_wait = g_timings.host_wait;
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
    if (CREATED.load() || relay::any_resident()) {
        const auto& s = steam::STEAM;
        std::string steam = steam_line(s.running.load(), s.ready.load(), s.quitting.load());
        if (!CREATED.load()) {
            create_icon(app, steam);
        } else if (g_icon) {
            g_icon->set_tooltip(tooltip(s.ready.load()));
            if (auto menu = build_menu(app, steam)) g_icon->set_menu(*menu);
        }
    }
    keep_a_way_back(app);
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

bool stays_resident(platform::App& app) {
    if (!relay::any_resident()) return false;
    if (!g_icon) apply(app);
    if (g_icon && (g_icon->connected() || g_icon->watcher_on_bus())) return true;
    std::string why = g_icon                    ? "no tray host has taken the icon"
                      : !g_create_error.empty() ? g_create_error
                                                : "the icon is not up yet";
    if (g_told.insert(why).second)
        log::warn(kTarget, "tray: not staying resident, as there is no tray icon to come back through ({})", why);
    return false;
}

}  // namespace quarnel::tray
