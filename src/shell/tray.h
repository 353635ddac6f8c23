// The tray icon shown while the client is resident, its menu and its
// actions, the one way to quit for real, and the rule that the user always
// has a way back to a running client (tray.cpp states it).
//
// refresh may be called from any thread and only posts; everything else runs
// on the event-loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

typedef struct _GtkMenu GtkMenu;

namespace quarnel::platform {
class App;
}

namespace quarnel::tray {

inline constexpr const char* kIconId = "vexa-steam-tray";

// Set once the icon has been built; never cleared.
extern std::atomic<bool> CREATED;

// The tray's waits. The product uses the defaults; tests shorten them.
struct Timings {
    // How long a tray on the bus has to take the icon before the icon
    // registers with it on the library's behalf. A client without a way back
    // (no window on screen, no host holding the icon) waits twice this long
    // before it shows a window.
    std::chrono::milliseconds host_wait{3000};
};
// Before the event loop runs.
void set_timings(Timings timings);

// The menu's lines for a state.
std::string steam_line(bool running, bool ready, bool quitting);
std::string relay_line(bool allowed, bool connected, bool accepting, std::uint64_t sessions);
// The tooltip after the first refresh.
std::string tooltip(bool steam_ready);

// Brings the tray icon up to date on the event loop; callable from any
// thread.
void refresh(platform::App& app);

// Brings the tray icon up to date: created the first time the client is
// resident, then the tooltip and the menu on every call; then looks whether
// the user still has a way back.
void apply(platform::App& app);

// The seven entries: the Steam line, the relay line, the relay switch,
// "Open Quarnel", "Quit", with separators.
std::expected<GtkMenu*, std::string> build_menu(platform::App& app, const std::string& steam_line);

// Brings the game window back, else the splash, else starts again from the
// splash (when the game window was never built, or is gone).
void show_window(platform::App& app);

// The tray's Quit, also the clean exit on a termination signal: both
// quitting flags set, the relay told to stop, and the exit with status 0
// requested (no longer refused, as the client is no longer resident).
void quit(platform::App& app);

// Whether the client stays resident (the game window hides, exit requests
// are refused): relay::any_resident, and a tray to come back through, one
// that holds the icon or is on the bus to take it. The icon of a resident
// client is built first when it is not up yet. Without a tray (no indicator
// library, no StatusNotifier host, an icon that could not be made) closing
// the game window and exit requests go ahead; the first time that happens
// for a reason it is logged.
bool stays_resident(platform::App& app);

}  // namespace quarnel::tray
