// A tray icon through the desktop's tray-indicator library
// (libayatana-appindicator3, else libappindicator3), which publishes it as a
// StatusNotifierItem on the session bus with its menu over
// com.canonical.dbusmenu. The library is loaded at run time, so the client
// runs where it is not installed; a desktop shows the icon only when a
// StatusNotifier host runs. Each icon builds one indicator for its whole
// life, and mends the library's missed registrations itself (tray_icon.cpp).
//
// Event-loop thread only.
#pragma once

#include <chrono>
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
        // A host took the icon or let it go, or a tray came onto the bus or
        // left it: connected() or watcher_on_bus() may say otherwise now.
        std::function<void()> on_change;
        // How long a tray on the bus has to take the icon before the icon
        // registers with it on the library's behalf (tray_icon.cpp says
        // why).
        std::chrono::milliseconds register_wait{3000};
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
    // the session bus: known from the icon's start, then as last heard.
    bool watcher_on_bus() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::platform
