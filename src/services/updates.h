// The update check at start-up: the release manifest is asked while the
// splash is up, a newer release is downloaded (progress on the splash),
// verified, installed, and the client restarts into it. The game window
// waits for the check to settle, or for its watchdog.
//
// Threads: the task runs on the thread "update-check" (its HTTP client on
// that thread's own context); the watchdog is a timer on the event loop.
// The shell's parts (the splash status, the launch gate, the launch) are
// reached through the hooks that the program installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "base/semver.h"
#include "platform/app.h"
#include "services/selfupdate.h"

namespace quarnel::updates {

// (major, minor, patch, n): n is the pre-release read as a decimal number
// (an optional "+", then digits only; anything else, or too large, is 0).
// The build metadata does not count.
using VersionKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
VersionKey version_key(const Version& v);

// The release counts as newer than the current version.
bool is_newer(const Version& current, const Version& release);

struct Hooks {
    // Shows a status line on the splash (when it exists), and again when
    // the splash's page reports ready later; called from the update thread.
    std::function<void(platform::App&, const std::string&)> set_status;
    // The check has ended without an install: its last status line is not
    // shown again. From the update thread.
    std::function<void(platform::App&)> end_status;
    // Sets the launch gate's "updates settled"; gives whether it was set
    // already. Any thread.
    std::function<bool(platform::App&)> settle;
    // Launches the game window when the gate is open. Any thread.
    std::function<void(platform::App&)> maybe_launch;
    // Restarts into the program, or into what the fallback gives when it
    // cannot be started; called from the update thread.
    std::function<void(platform::App&, const std::filesystem::path&, platform::RestartFallback)> restart;
};
void set_hooks(Hooks hooks);

// Set for the previous version when the client of an update could not be
// started and it was put back: the release that failed, which that run
// does not install again.
inline constexpr const char* kFailedEnv = "VEXA_UPDATE_FAILED";

struct Config {
    selfupdate::Config updater;
    std::chrono::milliseconds watchdog{std::chrono::seconds(25)};
    std::string failed_release;  // from kFailedEnv
};

// The configuration of this build: the application context's endpoint and
// key, its version and the running program.
Config config_from_context();

// Starts the watchdog timer and then the update task; returns at once.
void check_in_background(platform::App& app);
void check_in_background(platform::App& app, Config config);

// The update task (blocks until it is done; after an install it asks for
// the restart and returns).
void run(platform::App& app, const Config& config);

// What the watchdog does when its time has come.
void watchdog_fired(platform::App& app, std::chrono::milliseconds after);

// On the way out: an install under way stops and leaves nothing behind
// (waits a moment for it). Main thread.
void on_exit();

}  // namespace quarnel::updates
