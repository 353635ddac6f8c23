#include "shell/boot.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/app.h"
#include "platform/webview.h"
#include "shell/bridge.h"
#include "shell/state.h"

namespace quarnel::boot {
namespace {

constexpr std::string_view kBackground = "#0b0b0d";

}  // namespace

platform::WindowOptions window_options() {
    platform::WindowOptions o;
    o.label = std::string(kLabel);
    o.title = "Quarnel";
    o.width = 620;
    o.height = 380;
    o.center = true;
    o.resizable = false;
    o.maximizable = false;
    o.decorations = false;
    o.visible = true;
    o.background_color = std::string(kBackground);
    return o;
}

platform::WebViewOptions webview_options(platform::App& app) {
    platform::WebViewOptions v;
    v.asset = "/index.html";
    v.init_script = config_script(config::origin(), config::context().version.to_string());
    v.background_color = std::string(kBackground);
    v.drag_drop = false;
    v.zoom_hotkeys = false;
    v.on_navigation = [&app](const Url& url) {
        switch (navigation_decision(url)) {
            case Navigation::Command:
                bridge::handle_command(app, url);
                if (auto name = bridge::command_name(url); name.group == "boot" && name.command == "ready") {
                    // The page has just set its own line; the check's goes over it.
                    if (const auto& status = state::of(app).update_status) set_status(app, *status);
                }
                return platform::NavigationDecision::Refuse;
            case Navigation::Allow: return platform::NavigationDecision::Allow;
            case Navigation::Refuse: return platform::NavigationDecision::Refuse;
        }
        return platform::NavigationDecision::Refuse;
    };
    return v;
}

std::expected<void, std::string> create(platform::App& app) {
    auto w = platform::create_webview_window(app, window_options(), webview_options(app));
    if (!w) return std::unexpected(w.error());
    return {};
}

std::string config_script(std::string_view origin, std::string_view version, int timeout_ms) {
    // nlohmann's object keeps its keys sorted, which is the order we want.
    nlohmann::json cfg = nlohmann::json::object();
    cfg["origin"] = std::string(origin);
    cfg["scheme"] = std::string(bridge::kScheme);
    cfg["timeoutMs"] = timeout_ms;
    cfg["version"] = std::string(version);
    return "window.__BOOT_CFG__ = " + cfg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ";";
}

std::string call_boot(std::string_view name, std::string_view argument) {
    std::string literal;
    try {
        literal = nlohmann::json(std::string(argument)).dump();
    } catch (const nlohmann::json::exception&) {
        literal = "\"\"";
    }
    return "try { window.__boot && window.__boot." + std::string(name) + "(" + literal + "); } catch (e) {}";
}

void set_status(platform::App& app, std::string_view text) {
    platform::Window* w = app.window(kLabel);
    if (!w || !w->webview()) return;
    (void)w->webview()->evaluate_script(call_boot("status", text));
}

void show_update_status(platform::App& app, std::optional<std::string> text) {
    app.check_loop_thread();
    auto& kept = state::of(app).update_status;
    kept = std::move(text);
    if (kept) set_status(app, *kept);
}

Navigation navigation_decision(const Url& url) {
    const std::string& scheme = url.scheme();
    if (scheme == bridge::kScheme) return Navigation::Command;
    if (scheme == platform::kAssetScheme) return Navigation::Allow;
    if (scheme == "about" || scheme == "blob" || scheme == "data") return Navigation::Allow;
    if (scheme == "http" || scheme == "https") {
        const auto& host = url.host();
        if (host && (*host == "localhost" || host->ends_with(".localhost"))) return Navigation::Allow;
        return Navigation::Refuse;
    }
    return Navigation::Refuse;
}

}  // namespace quarnel::boot
