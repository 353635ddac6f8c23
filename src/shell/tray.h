// The tray icon shown while the client is resident, its menu and its
// actions, and the one way to quit for real.
//
// refresh may be called from any thread and only posts; everything else runs
// on the event-loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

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
    // How long a tray host has to take a just-built icon before the client
    // stops counting on it, and to come back after it let the icon go
    // before the game window is shown again.
    std::chrono::milliseconds host_wait{3000};
    // The waits after building the icon, one per rebuild, while no host has
    // taken it (the library can miss its registration at start-up); after
    // the last one only the library's own watch of the host brings it.
    std::vector<std::chrono::milliseconds> rebuilds{std::chrono::seconds(3), std::chrono::seconds(10),
                                                    std::chrono::seconds(30)};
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
// resident, then the tooltip and the menu on every call.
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

// Whether the client stays resident: relay::any_resident, and its tray
// icon is up so that the user can get back. A resident client without an
// icon (no indicator library, no StatusNotifier host, an icon that could
// not be made) is not held: closing the game window and exit requests go
// ahead. The first time that happens for a reason it is logged.
enum class Residency {
    Leave,
    Stay,
    // The icon has just been built and its host has not answered yet: the
    // caller holds off (refuses what it was asked) and asks again through
    // after_host_answer.
    Undecided,
};
Residency residency();
// Runs the work on the event loop once the host has answered for the icon
// just built (it took the icon, its registration failed, or host_wait
// passed), at once when no answer is awaited.
void after_host_answer(platform::App& app, std::function<void()> work);

}  // namespace quarnel::tray
