#include "shell/bridge.h"

#include <fmt/format.h>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/app.h"
#include "platform/desktop.h"
#include "platform/webview.h"
#include "relay/consent.h"
#include "relay/mod.h"
#include "services/discord.h"
#include "shell/state.h"
#include "shell/tray.h"
#include "steam/steam.h"

namespace quarnel::bridge {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::bridge";
constexpr std::string_view kGameTarget = "quarnel_lib::game";

GameHooks g_game;

void minimize(platform::App& app, std::string_view label) {
    if (auto* w = app.window(label)) w->minimize();
}

void set_game_fullscreen(platform::App& app, const Url& url) {
    auto* w = app.window("game");
    if (!w) return;
    std::string mode = query(url, "mode").value_or("toggle");
    bool on;
    if (mode == "on") {
        on = true;
    } else if (mode == "off") {
        on = false;
    } else {
        auto current = w->is_fullscreen();
        on = current ? !*current : true;
    }
    if (auto r = w->set_fullscreen(on); !r) log::error(kTarget, "set_fullscreen({}) failed: {}", on, r.error());
}

void quit_game(platform::App& app) {
    if (tray::stays_resident()) {
        if (g_game.hide_to_tray) g_game.hide_to_tray(app);
        log::info(kTarget, "quit requested while a relay is resident - hiding to the tray");
        return;
    }
    app.exit(0);
}

// The splash's handshake: the site's version, the web view's user agent, and
// the launch once updates have settled too.
void boot_ready(platform::App& app, const Url& url) {
    if (auto site = query(url, "sitever")) {
        std::string build = config::context().version.to_string();
        if (*site != build) {
            log::warn(kTarget, "version mismatch: this build is {}, the site is on {}", build, *site);
        } else {
            log::info(kTarget, "version {} (matches the live changelog)", build);
        }
    }
    auto& st = state::of(app);
    if (auto ua = query(url, "ua")) st.set_user_agent(std::move(*ua));
    st.boot_ready.exchange(true);
    if (g_game.maybe_launch) g_game.maybe_launch(app);
}

void send_relay_status(platform::App& app) {
    auto* w = app.window("game");
    if (!w || !w->webview()) return;
    (void)w->webview()->evaluate_script(relay_status_script(relay::status_json()));
}

void pair(platform::App& app, const std::string& token) {
    relay::pair(app, token);
    steam::pair(app, token);
}

}  // namespace

void set_game_hooks(GameHooks hooks) { g_game = std::move(hooks); }

std::optional<std::string> query(const Url& url, std::string_view key) {
    for (auto& [k, v] : url.query_pairs()) {
        if (k == key) return std::move(v);
    }
    return std::nullopt;
}

std::optional<double> query_number(const Url& url, std::string_view key) {
    auto value = query(url, key);
    if (!value) return std::nullopt;
    std::string_view s = *value;
    // A leading "+" is part of the decimal notation; from_chars only takes "-".
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return d;
}

std::vector<std::string> diagnostic_pairs(const Url& url) {
    std::vector<std::string> out;
    for (const auto& [k, v] : url.query_pairs()) out.push_back(k + "=" + v);
    return out;
}

void report_capabilities(const Url& url) {
    auto pairs = diagnostic_pairs(url);
    std::string joined;
    for (std::size_t i = 0; i < pairs.size(); ++i) joined += (i ? " " : "") + pairs[i];
    log::info(kTarget, "webview capabilities: {}", joined);

    auto median = query_number(url, "raf_med_ms");
    auto p99 = query_number(url, "raf_p99_ms");
    if (median && p99 && *median > 0 && *p99 >= 1.5 * *median) {
        log::warn(kTarget,
                  "frame pacing is uneven: p99 {:.2f} ms vs median {:.2f} ms - the panel is skipping refresh "
                  "intervals even if raf_fps looks right (try VEXA_QUEUED_FRAMES=off / 2 to A/B the swap-chain "
                  "setting)",
                  *p99, *median);
    }

    for (const auto& [key, value] : url.query_pairs()) {
        if (key == "wasm" || key == "sab" || key == "isolated" || key == "worklet" || key == "webgl2") {
            if (value != "true") {
                log::warn(kTarget,
                          "webview is MISSING {} - the game will fall back or degrade (audio needs "
                          "sab+isolated+worklet; rendering needs webgl2)",
                          key);
            }
        } else if (key == "mic" && value != "granted") {
            log::warn(kTarget,
                      "microphone permission is '{}', expected 'granted' - the media-capture auto-grant did not take "
                      "effect, so voice chat will prompt the player mid-game",
                      value);
        }
    }
}

std::string relay_status_script(std::string_view status_json) {
    return "window.vexaRelayStatus && window.vexaRelayStatus(" + std::string(status_json) + ")";
}

void handle_command(platform::App& app, const Url& url) {
    std::string group = url.host().value_or("");
    std::string_view path = url.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string command(path);
    log::debug(kTarget, "bridge command {}/{}", group, command);

    if (group == "app") {
        if (command == "quit") return quit_game(app);
        if (command == "open") {
            if (auto u = query(url, "url")) open_external(app, *u);
            return;
        }
        if (command == "diag") return report_capabilities(url);
        if (command == "minimize") return minimize(app, "game");
        if (command == "fullscreen") return set_game_fullscreen(app, url);
    } else if (group == "boot") {
        if (command == "drag") {
            if (auto* w = app.window("boot")) (void)w->start_dragging();
            return;
        }
        if (command == "quit") return app.exit(0);
        if (command == "ready") return boot_ready(app, url);
        if (command == "browser") return open_external(app, config::origin());
        if (command == "minimize") return minimize(app, "boot");
    } else if (group == "steam") {
        if (command == "gamedir") {
            if (auto g = query(url, "g")) steam::prewarm(*g);
            return;
        }
        if (command == "pair") {
            if (auto token = query(url, "token")) pair(app, *token);
            return;
        }
    } else if (group == "relay") {
        if (command == "consent") return relay::consent::show(app);
        if (command == "status") return send_relay_status(app);
        if (command == "set") {
            if (auto on = query(url, "on")) relay::request_allow(app, *on == "1");
            return;
        }
    } else if (group == "presence") {
        if (command == "resume") return discord::send(discord::cmd::Resume{});
        if (command == "clear") return discord::send(discord::cmd::Clear{});
        if (command == "set") {
            if (auto p = query(url, "p")) discord::set_from_page(*p);
            return;
        }
    }
    log::warn(kTarget, "unknown bridge command: {}", url.to_string());
}

bool is_trusted_document_host(std::string_view host) {
    std::string page = text::ascii_lower(text::trim_trailing(host, '.'));
    std::string origin = config::origin_host();
    if (page == origin) return true;
    std::string bare(config::default_host());
    std::string www = "www." + bare;
    if (origin == bare || origin == www) return page == bare || page == www;
    return false;
}

void on_title(platform::App& app, const std::optional<std::string>& document_url, const std::string& title) {
    if (!title.starts_with(kTitleMarker)) return;
    std::optional<Url> page;
    if (document_url) {
        if (auto u = Url::parse(*document_url)) page = std::move(*u);
    }
    if (!page || !page->host() || !is_trusted_document_host(*page->host())) {
        log::warn(kGameTarget, "ignoring title bridge command from untrusted document origin");
        return;
    }
    std::string_view rest = std::string_view(title).substr(kTitleMarker.size());
    auto command = Url::parse(std::string(kScheme) + "://" + std::string(rest));
    if (!command) {
        log::warn(kGameTarget, "unparseable title command {}: {}", text::debug_quote(rest), command.error());
        return;
    }
    handle_command(app, *command);
}

void open_external(platform::App& app, const std::string& url) {
    (void)app;
    auto parsed = Url::parse(url);
    if (!parsed) {
        log::warn(kTarget, "refusing to open unparseable url: {}", url);
        return;
    }
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        log::warn(kTarget, "refusing to open non-http url: {}", url);
        return;
    }
    if (auto r = platform::desktop::open_url(parsed->to_string()); !r) {
        log::error(kTarget, "failed to open {} externally: {}", url, r.error());
    }
}

}  // namespace quarnel::bridge
