#include "relay/mod.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/app.h"
#include "relay/agent.h"
#include "relay/consent.h"
#include "steam/steam.h"

namespace quarnel::relay {

Relay& R = *new Relay;  // lives until the process ends: the agent thread reads it during exit

namespace {

constexpr std::string_view kTarget = "quarnel_lib::relay";
constexpr std::string_view kTokenFile = "relay-agent.token";
constexpr std::size_t kMaxToken = 4096;

std::mutex g_hooks_mutex;
std::function<void(platform::App&)> g_on_change;
AgentEntry g_agent_entry;

std::optional<std::string> copy_token() {
    std::lock_guard l(R.token_mutex);
    return R.token;
}

void set_token(std::optional<std::string> token) {
    std::lock_guard l(R.token_mutex);
    R.token = std::move(token);
}

std::optional<std::filesystem::path> copy_token_path() {
    std::lock_guard l(R.token_path_mutex);
    return R.token_path;
}

AgentEntry agent_entry() {
    std::lock_guard l(g_hooks_mutex);
    if (g_agent_entry) return g_agent_entry;
    return [](platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats) {
        agent::run(app, std::move(token), std::move(stop), std::move(stats));
    };
}

// The relay-agent thread: a main context of its own, thread-default before
// anything of the agent exists, then the agent until it ends.
void agent_thread(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    agent_entry()(app, std::move(token), std::move(stop), stats);
    // What the agent queued on its way out (close frames) gets its chance.
    for (int i = 0; i < 64 && g_main_context_iteration(context, FALSE); ++i) {}
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    R.running.store(false);
    stats->connected.store(false);
    stats->sessions.store(0);
    notify_changed(app);
}

}  // namespace

void set_on_change(std::function<void(platform::App&)> on_change) {
    std::lock_guard l(g_hooks_mutex);
    g_on_change = std::move(on_change);
}

void notify_changed(platform::App& app) {
    std::function<void(platform::App&)> fn;
    {
        std::lock_guard l(g_hooks_mutex);
        fn = g_on_change;
    }
    if (fn) fn(app);
}

void set_agent_entry(AgentEntry entry) {
    std::lock_guard l(g_hooks_mutex);
    g_agent_entry = std::move(entry);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    gchar* data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return std::nullopt;
    std::string raw(data, len);
    g_free(data);
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    return raw;
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
    auto raw = read_text_file(path);
    if (!raw) return std::nullopt;
    std::string token(text::trim(*raw));
    if (token.empty()) return std::nullopt;
    return token;
}

void init(platform::App& app) {
    std::optional<std::filesystem::path> path;
    if (auto dir = app.config_dir()) path = *dir / kTokenFile;
    {
        std::lock_guard l(R.token_path_mutex);
        R.token_path = path;
    }
    set_token(path ? read_token_file(*path) : std::nullopt);
    bool allowed = consent::decision(app).allowed_now;
    R.allowed.store(allowed);
    log::info(kTarget, "relay: {}", allowed ? "allowed" : "not allowed (yet)");
    if (allowed) start(app);
}

void start(platform::App& app) {
    if (R.quitting.load()) return;
    notify_changed(app);
    auto token = copy_token();
    if (!token) {
        log::info(kTarget, "relay: allowed, waiting for the game page to pair this client");
        return;
    }
    if (R.running.exchange(true)) return;
    auto [tx, rx] = watch::make<bool>(false);
    std::optional<StopSender> old;
    {
        std::lock_guard l(R.stop_mutex);
        old = std::exchange(R.stop, std::move(tx));
    }
    old.reset();  // outside the lock: dropping it tells an older agent to stop
    auto started =
        thread::spawn("relay-agent", [&app, token = std::move(*token), rx = std::move(rx), stats = R.stats]() mutable {
            agent_thread(app, std::move(token), std::move(rx), std::move(stats));
        });
    if (started) {
        started->detach();
        notify_changed(app);
    } else {
        log::error(kTarget, "relay: could not spawn the agent thread: {}", started.error());
        R.running.store(false);
        notify_changed(app);
    }
}

void stop() {
    std::optional<StopSender> sender;
    {
        std::lock_guard l(R.stop_mutex);
        sender.swap(R.stop);
    }
    // Set, then dropped here: either tells the agent to stop.
    if (sender) sender->send(true);
}

void set_allowed(platform::App& app, bool allowed) {
    consent::save(app, allowed);
    bool old = R.allowed.exchange(allowed);
    log::info(kTarget, "relay: {}", allowed ? "allowed" : "denied");
    if (allowed && !old) {
        start(app);
    } else if (!allowed && old) {
        stop();
    }
    notify_changed(app);
}

void request_allow(platform::App& app, bool allow) {
    if (!allow) return set_allowed(app, false);
    auto record = consent::load(app);
    if (record && record->text_rev >= consent::TEXT_REV) return set_allowed(app, true);
    log::info(kTarget, "relay: consent wording changed since the last answer \u2014 showing it first");
    consent::show(app);
}

void pair(platform::App& app, const std::string& token) {
    if (token.empty() || token.size() > kMaxToken) {
        log::warn(kTarget, "relay: ignoring an implausible pairing token");
        return;
    }
    bool was_none;
    {
        std::lock_guard l(R.token_mutex);
        was_none = !R.token.has_value();
    }
    store_token(token);
    set_token(token);
    if (was_none && R.allowed.load()) start(app);
}

std::string status_json() {
    const RelayStats& s = *R.stats;
    return fmt::format(R"({{"accepting":{},"allowed":{},"bytes_down":{},"bytes_up":{},"connected":{},"sessions":{}}})",
                       s.accepting.load(), R.allowed.load(), s.bytes_down.load(), s.bytes_up.load(), s.connected.load(),
                       s.sessions.load());
}

void store_token(const std::string& token) {
    auto path = copy_token_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (auto r = io::write_secret_file(*path, token); !r)
        log::warn(kTarget, "relay: could not persist the pairing token: {}", r.error());
}

void replace_token(const std::string& token) {
    store_token(token);
    set_token(token);
}

void clear_token() {
    set_token(std::nullopt);
    if (auto path = copy_token_path()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

bool any_resident() {
    if (R.allowed.load() && !R.quitting.load()) return true;
    return steam::STEAM.running.load() && !steam::STEAM.quitting.load();
}

bool any_window_visible(platform::App& app) {
    for (std::string_view label : {"game", "boot"}) {
        if (auto* w = app.window(label); w && w->is_visible()) return true;
    }
    return false;
}

}  // namespace quarnel::relay
