// The page bridge: the one way in which our web pages ask the native side for
// something. A page expresses a command as a URL of the private scheme
// "vexacmd" (vexacmd://<group>/<command>?<query>), delivered by a navigation
// (splash, game window) or by the title marker "vexacmd:" (game page); every
// transport ends in handle_command, on the event-loop thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace quarnel::platform {
class App;
class WebView;
}  // namespace quarnel::platform

namespace quarnel::bridge {

inline constexpr std::string_view kScheme = "vexacmd";
inline constexpr std::string_view kTitleMarker = "vexacmd:";

// What the commands ask of the game window, installed at start-up: the
// launch once the splash is ready, and hiding it to the tray.
struct GameHooks {
    std::function<void(platform::App&)> maybe_launch;
    std::function<void(platform::App&)> hide_to_tray;
};
void set_game_hooks(GameHooks hooks);

// Dispatches one command URL. Commands are fire-and-forget; a missing
// required argument drops the command silently, an unknown one is logged.
void handle_command(platform::App& app, const Url& url);

// The game web view's document-title hook: a title that starts with the
// marker is a command, accepted only from a document on the game site.
// document_url is the game web view's current URL.
void on_title(platform::App& app, const std::optional<std::string>& document_url, const std::string& title);

// Whether a document on this host may send title commands: the origin's host,
// and with the built-in site also its bare and "www." forms (no other
// subdomain).
bool is_trusted_document_host(std::string_view host);

// The decoded value of the first query pair with the key.
std::optional<std::string> query(const Url& url, std::string_view key);
// The first value for the key read as a decimal floating-point number; none
// when missing or when that first value does not parse.
std::optional<double> query_number(const Url& url, std::string_view key);
// Every query pair as "key=value", decoded, in order.
std::vector<std::string> diagnostic_pairs(const Url& url);

// Logs the capability report of an app/diag command.
void report_capabilities(const Url& url);

// The script that hands the relay status to the game page.
std::string relay_status_script(std::string_view status_json);

// Opens an http or https URL in the system browser; other schemes are
// refused with a warning.
void open_external(platform::App& app, const std::string& url);

}  // namespace quarnel::bridge
