// The boot splash: a small frameless window showing the embedded page that
// probes the game site. The page talks to us by navigating to command URLs
// of the private scheme (handed to the bridge); we talk to it by evaluating
// short scripts that call window.__boot.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/webview.h"

namespace quarnel::platform {
class App;
struct WindowOptions;
}  // namespace quarnel::platform

namespace quarnel::boot {

inline constexpr std::string_view kLabel = "boot";
inline constexpr int kTimeoutMs = 12000;

// Builds the splash window "boot"; the framework's error when it cannot.
std::expected<void, std::string> create(platform::App& app);

// The splash window's settings, and its web view's (the command hook hands
// command URLs to the bridge).
platform::WindowOptions window_options();
platform::WebViewOptions webview_options(platform::App& app);

// "window.__BOOT_CFG__ = {...};" with the compact JSON object of origin,
// scheme, timeoutMs and version, keys ascending.
std::string config_script(std::string_view origin, std::string_view version, int timeout_ms = kTimeoutMs);

// A script that calls window.__boot.<name>(<argument as a JSON string>) when
// the page defines it and swallows any exception; an argument that cannot be
// written as JSON (not UTF-8) becomes "".
std::string call_boot(std::string_view name, std::string_view argument);

// Shows the text in the splash's status line; nothing when there is no
// splash. Evaluation errors are dropped.
void set_status(platform::App& app, std::string_view text);

// The update check's status line: shown now, and kept to be shown again
// each time the page reports ready, since the page's own ready step sets
// its line then ("Loading Quarnel…") and a status set before the page was
// up is lost. None: the check has ended and has nothing more to show.
// Event-loop thread.
void show_update_status(platform::App& app, std::optional<std::string> text);

// What the splash does with a navigation of its page.
enum class Navigation { Allow, Refuse, Command };
Navigation navigation_decision(const Url& url);

}  // namespace quarnel::boot
