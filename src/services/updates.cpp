#include "services/updates.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/config.h"
#include "platform/app.h"
#include "services/crashlog.h"

namespace quarnel::updates {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::updates";
// How long the way out waits for an unpack to stop and clean up.
constexpr std::chrono::seconds kQuitWait{2};

std::mutex g_hooks_mutex;
Hooks g_hooks;

Hooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

void set_status(platform::App& app, const Hooks& h, const std::string& text) {
    if (h.set_status) h.set_status(app, text);
}

// An unsigned 64-bit decimal number: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

}  // namespace

VersionKey version_key(const Version& v) { return {v.major, v.minor, v.patch, parse_u64(v.pre).value_or(0)}; }

bool is_newer(const Version& current, const Version& release) { return version_key(release) > version_key(current); }

void set_hooks(Hooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

Config config_from_context() {
    const auto& ctx = config::context();
    Config c;
    const auto& updater = ctx.plugins.value("updater", nlohmann::json::object());
    if (auto it = updater.find("endpoints"); it != updater.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (e.is_string()) c.updater.endpoints.push_back(e.get<std::string>());
        }
    }
    if (auto it = updater.find("pubkey"); it != updater.end() && it->is_string())
        c.updater.pubkey = it->get<std::string>();
    c.updater.current_version = ctx.version.to_string();
    std::error_code ec;
    c.updater.program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A slow manifest or package holds the launch only until the watchdog;
    // the time-outs just end a transfer that has stopped altogether.
    c.updater.http.connect_timeout = std::chrono::seconds(30);
    c.updater.http.io_timeout = std::chrono::seconds(60);
    if (const char* failed = std::getenv(kFailedEnv)) c.failed_release = failed;
    return c;
}

void watchdog_fired(platform::App& app, std::chrono::milliseconds after) {
    Hooks h = hooks();
    if (h.settle && !h.settle(app)) {
        log::warn(kTarget, "update check exceeded {}s - starting anyway",
                  std::chrono::duration_cast<std::chrono::seconds>(after).count());
        if (h.maybe_launch) h.maybe_launch(app);
    }
}

void on_exit() { selfupdate::abandon(kQuitWait); }

void check_in_background(platform::App& app) { check_in_background(app, config_from_context()); }

void check_in_background(platform::App& app, Config config) {
    auto after = config.watchdog;
    auto timer = app.post_delayed(after, [&app, after] { watchdog_fired(app, after); });
    if (!timer) fatal::fail("could not start the update watchdog: " + timer.error());
    auto task = thread::spawn("update-check", [&app, config = std::move(config)] { run(app, config); });
    if (task) {
        task->detach();
        return;
    }
    log::warn(kTarget, "update check skipped: {}", "the update thread could not be started: " + task.error());
    Hooks h = hooks();
    if (h.end_status) h.end_status(app);
    if (h.settle) h.settle(app);
    if (h.maybe_launch) h.maybe_launch(app);
}

void run(platform::App& app, const Config& config) {
    Hooks h = hooks();
    set_status(app, h, "Checking for updates\u2026");
    // Whether the client is restarting into an installed update.
    auto outcome = [&]() -> std::expected<bool, std::string> {
        auto updater = selfupdate::Updater::build(config.updater, is_newer);
        if (!updater) return std::unexpected(updater.error());
        if (auto gone = updater->remove_previous())
            log::info(kTarget, "removed the previous version {}", gone->string());
        for (const auto& left : updater->remove_leftovers())
            log::info(kTarget, "removed {}, left by an update that did not finish", left.string());
        auto found = updater->check();
        if (!found) return std::unexpected(found.error());
        if (!*found) {
            log::info(kTarget, "client is up to date");
            return false;
        }
        const selfupdate::Release& release = **found;
        log::info(kTarget, "update available: {} -> {}", config.updater.current_version, release.version);
        if (release.version == config.failed_release) {
            return std::unexpected(fmt::format(
                "the client of release {} could not be started here and this version was put back", release.version));
        }
        set_status(app, h, fmt::format("Downloading update {}\u2026", release.version));

        std::uint64_t received = 0;
        std::string last;
        auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
            received += length;
            if (!total) return;
            double percent = std::min(100.0, static_cast<double>(received) / static_cast<double>(*total) * 100.0);
            std::string status = fmt::format("Downloading update\u2026 {:.0f}%", percent);
            // The splash shows the same text until the percent changes.
            if (status != last) set_status(app, h, last = status);
        };
        auto on_finished = [] {
            log::info(kTarget, "update downloaded; installing");
            crashlog::clean_exit();
        };
        auto installed = updater->download_and_install(release, on_chunk, on_finished);
        if (!installed) return std::unexpected(installed.error());
        log::info(kTarget, "update installed; restarting");
        // A new client that cannot be started (a program for another
        // machine) is switched back out, and the previous one starts again,
        // told not to install that release once more.
        auto fallback = [installed = *installed, release = release.version, current = config.updater.current_version](
                            int error) -> std::optional<platform::RestartInstead> {
            log::warn(kTarget, "restart failed: {}; putting the previous version {} back", std::strerror(error),
                      current);
            if (auto back = selfupdate::roll_back(installed.bundle, installed.previous); !back) {
                log::warn(kTarget, "{}", back.error());
                return std::nullopt;
            }
            return platform::RestartInstead{installed.bundle.program, {{kFailedEnv, release}}};
        };
        if (h.restart) h.restart(app, installed->bundle.program, std::move(fallback));
        return true;
    }();
    if (outcome && *outcome) return;  // nothing more runs here
    if (!outcome) log::warn(kTarget, "update check skipped: {}", outcome.error());
    if (h.end_status) h.end_status(app);
    if (h.settle) h.settle(app);
    if (h.maybe_launch) h.maybe_launch(app);
}

}  // namespace quarnel::updates
