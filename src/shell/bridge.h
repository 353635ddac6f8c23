// The page bridge: the one way in which our web pages ask the native side for
// something. A page expresses a command as a URL of the private scheme
// "vexacmd" (vexacmd://<group>/<command>?<query>), delivered by a navigation
// (splash, game window), by the title marker "vexacmd:" (game page) or, from
// the game page's desktop object, on the game web view's page channel; every
// transport ends in handle_command, on the event-loop thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "platform/webview.h"
#include "shell/command.h"

namespace quarnel::platform {
class App;
class WebView;
}  // namespace quarnel::platform

namespace quarnel::bridge {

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
// document_url is the URL of the game web view's document.
void on_title(platform::App& app, const std::optional<std::string>& document_url, const std::string& title);

// A navigation of the game web view to a command URL, with what is known of
// its frame at the navigation policy: dispatched only when the top document
// made it and that document is on the site, else refused with a warning.
// The navigation never loads.
void on_command_navigation(platform::App& app, const Url& url, platform::Frame frame,
                           const std::optional<std::string>& document_url);

// A command the desktop object sends on the game web view's page channel
// (the command URL without "vexacmd://"), accepted only from a document on
// the site, as titles are.
void on_page_message(platform::App& app, const std::optional<std::string>& document_url, const std::string& text);

// Whether a document on this host may send commands: the origin's host, and
// with the built-in site also its bare and "www." forms (no other
// subdomain).
bool is_trusted_document_host(std::string_view host);

// Whether the document at this URL may send commands: an http or https
// page on a trusted host.
bool is_trusted_document(const std::optional<std::string>& document_url);

// Logs the capability report of an app/diag command.
void report_capabilities(const Url& url);

// The script that hands the relay status to the game page.
std::string relay_status_script(std::string_view status_json);

// Opens an http or https URL in the system browser; other schemes are
// refused with a warning.
void open_external(platform::App& app, const std::string& url);

}  // namespace quarnel::bridge
