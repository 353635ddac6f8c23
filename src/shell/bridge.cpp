#include "shell/bridge.h"

#include <fmt/format.h>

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
    if (!tray::stays_resident(app)) {
        app.exit(0);
        return;
    }
    if (g_game.hide_to_tray) g_game.hide_to_tray(app);
    log::info(kTarget, "quit requested while a relay is resident - hiding to the tray");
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

// A command written as text (a title after its marker, a desktop object's
// message), from the document at document_url; `route` names the way it
// came in the log lines.
void dispatch_text(platform::App& app, const std::optional<std::string>& document_url, std::string_view text,
                   const std::expected<Url, std::string>& url, std::string_view route) {
    if (!is_trusted_document(document_url)) {
        log::warn(kGameTarget, "ignoring {} bridge command from untrusted document origin", route);
        return;
    }
    if (!url) {
        // The arguments stay out of the log: a pairing token travels there.
        // (The parser's messages quote a host or a port, never the query.)
        log::warn(kGameTarget, "unparseable {} command {}: {}", route, text::debug_quote(without_query(text)),
                  url.error());
        return;
    }
    handle_command(app, *url);
}

}  // namespace

void set_game_hooks(GameHooks hooks) { g_game = std::move(hooks); }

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
    auto [group, command] = command_name(url);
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
    log::warn(kTarget, "unknown bridge command: {}", loggable(url));
}

bool is_trusted_document_host(std::string_view host) {
    return trusted_host(host, config::origin_host(), config::default_host());
}

bool is_trusted_document(const std::optional<std::string>& document_url) {
    if (!document_url) return false;
    auto page = Url::parse(*document_url);
    if (!page || (page->scheme() != "http" && page->scheme() != "https") || !page->host()) return false;
    return is_trusted_document_host(*page->host());
}

void on_title(platform::App& app, const std::optional<std::string>& document_url, const std::string& title) {
    auto command = read_title(title);
    if (!command) return;
    dispatch_text(app, document_url, command->text, command->url, "title");
}

void on_page_message(platform::App& app, const std::optional<std::string>& document_url, const std::string& text) {
    dispatch_text(app, document_url, text, read_command(text), "desktop object");
}

void on_command_navigation(platform::App& app, const Url& url, platform::Frame frame,
                           const std::optional<std::string>& document_url) {
    if (frame == platform::Frame::Sub) {
        log::warn(kTarget, "ignoring bridge command {} from a frame inside the page", loggable(url));
        return;
    }
    if (frame == platform::Frame::Unknown) {
        log::warn(kTarget, "ignoring bridge command {}: the page holds frames, and one of them may have sent it",
                  loggable(url));
        return;
    }
    if (!is_trusted_document(document_url)) {
        log::warn(kTarget, "ignoring bridge command {} from untrusted document origin", loggable(url));
        return;
    }
    handle_command(app, url);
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
