// A tray icon through the desktop's tray-indicator library
// (libayatana-appindicator3, else libappindicator3), which publishes it as a
// StatusNotifierItem on the session bus with its menu over
// com.canonical.dbusmenu. The library is loaded at run time, so the client
// runs where it is not installed; a desktop shows the icon only when a
// StatusNotifier host runs.
//
// Event-loop thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/app_info.h"

typedef struct _GtkMenu GtkMenu;

namespace quarnel::platform {

class TrayIcon {
public:
    struct Options {
        std::string id;
        // Shown by hosts as the icon's tooltip (the item's title).
        std::string tooltip;
        Icon image;
        // Where the image is written for the host to read (created when
        // missing).
        std::filesystem::path image_dir;
        // A left click on the icon (the host's Activate), on the event loop.
        std::function<void()> on_activate;
        // A host took the icon, or let it go.
        std::function<void(bool connected)> on_connection_changed;
    };

    // Loads the library (once), writes the image and builds the icon with the
    // menu. The failure says why (the loader's message when the library is
    // missing).
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(Options options, GtkMenu* menu);

    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void set_tooltip(const std::string& text);
    // Replaces the menu; the icon holds the menu from then on.
    void set_menu(GtkMenu* menu);
    // Whether a StatusNotifier host has taken the icon.
    bool connected() const;
    // Whether a StatusNotifier watcher (the desktop's tray) owns its name on
    // the session bus, as last heard.
    bool watcher_on_bus() const;
    // Builds the indicator afresh with the same id, image, tooltip and menu:
    // for a host that never took the first one (the library can miss its
    // first registration when it starts before its bus connection).
    void recreate();
    // Registers the icon with the tray's watcher on the library's behalf,
    // once its item is on the bus: for a tray that is there but that the
    // library never asked (its start-up race, see tray.cpp). The icon counts
    // as connected from the watcher's answer until the watcher leaves the
    // bus; on_connection_changed says so both times.
    void register_for_library();

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::platform
