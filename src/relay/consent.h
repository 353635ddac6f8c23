// Relay consent: the consent record relay-consent.json, the decision it
// gives, and the consent window showing the site's consent page.
//
// Everything here runs on the event-loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/webview.h"

namespace quarnel::platform {
class App;
}

namespace quarnel::relay::consent {

// The revision of the consent wording this client shows; every record it
// writes carries it.
inline constexpr std::uint32_t TEXT_REV = 2;

inline constexpr std::string_view kWindowLabel = "relay-consent";
inline constexpr std::string_view kPagePath = "/public/desktop/relay-consent.html";

// One answer of the user.
struct Consent {
    std::string version;  // the application's version when the answer was given
    bool allowed = false;
    std::uint64_t at = 0;        // seconds since 1970-01-01 UTC
    std::uint32_t text_rev = 1;  // the wording revision answered

    bool operator==(const Consent&) const = default;
};

struct Decision {
    bool allowed_now = false;
    bool must_ask = true;

    bool operator==(const Decision&) const = default;
};

// Set when the consent page delivered a choice for the open window; read
// and cleared when the window goes.
extern std::atomic<bool> ANSWERED;

// relay-consent.json in the application configuration folder.
std::optional<std::filesystem::path> path(platform::App& app);

// The application's package version as text ("1.41.1+4").
std::string current_version();

// The record a file holds: an object with "version", "allowed" and "at"
// exactly once each and "text_rev" at most once (other members ignored), or
// an array of three or four elements in that order; white space around it.
// Anything else is no record.
std::optional<Consent> parse(std::string_view text);

// The written form: {"version":…,"allowed":…,"at":…,"text_rev":…}.
std::string encode(const Consent& consent);

// The stored record; none when there is no folder, the file cannot be read
// as UTF-8 or holds no valid record.
std::optional<Consent> load(platform::App& app);

// The decision table: allowed now, and whether the user must be asked.
Decision decide(const std::optional<Consent>& record, std::string_view current_version);
Decision decision(platform::App& app);

// Writes the user's answer with the current version, time and wording
// revision; failures are logged.
void save(platform::App& app, bool allowed);

// The consent page's URL for an origin and version (not escaped).
std::string page_url(std::string_view origin, std::string_view version);

// Opens the consent window, or focuses the one that is open. The window
// comes on screen once its page has loaded; a page that cannot load, or
// whose load does not end within 10 s, closes it again without a record
// (the question comes at the next start), and so does closing it before its
// page has loaded.
void show(platform::App& app);

// Keeps the open consent window above the game window and gives it the
// focus: for when it is first shown and when the game window comes on
// screen (not when the game only changes fullscreen).
void keep_in_front(platform::App& app);

// The consent window's navigation policy: navigations off the consent page
// are refused; the page's own are decided by their frame, at the policy
// (on_framed_navigation).
platform::NavigationDecision decide_navigation(const Url& url);

// A navigation of the consent page with what is known of its frame; Load
// lets it load. Only the window's top document is the consent page: a frame
// inside it never loads, so nothing but the page itself can navigate the
// window. A choice ("allow" or "deny", the first "choice" pair) counts only
// when the consent page's own top document made it (the answer is posted to
// the event loop) and never loads, so no request for it reaches the site; a
// choice while the frame is not known is ignored with a warning.
platform::FrameDecision on_framed_navigation(platform::App& app, const Url& url, platform::Frame frame,
                                             const std::optional<std::string>& document);

// The consent window was destroyed: without an answer that is a denial,
// unless its page never loaded.
void on_closed(platform::App& app);

}  // namespace quarnel::relay::consent
