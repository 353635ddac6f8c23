// The game window: launch, start URL, reveal, connect targets, fullscreen,
// and the hooks of its web view (navigation policy, new windows, page loads).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/webview.h"
#include "services/discord.h"
#include "shell/deeplink.h"

namespace quarnel {
struct Version;
}

namespace quarnel::platform {
class App;
class Window;
}  // namespace quarnel::platform

namespace quarnel::game {

// The waits of the game window. The product uses the defaults; tests shorten
// them.
struct Timings {
    // Reveal the window when no page load has finished by then.
    std::chrono::milliseconds reveal_watchdog{45000};
    // Leave fullscreen when no other site navigation came within this time.
    std::chrono::milliseconds fullscreen_settle{700};
};
void set_timings(const Timings& timings);
Timings timings();

// The user agent the game web view gets without a reported one.
inline constexpr std::string_view kFallbackUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

// Starts the web process of the game page ahead of its window (the setup
// step, while the splash shows), so that the page starts loading at once.
void start_page_process();

// Launches the game window once the splash is ready and updates are settled.
void maybe_launch(platform::App& app);

// Builds the game window (event-loop thread); a later call only routes a
// pending connect target into the existing launch.
void launch(platform::App& app, std::optional<std::string> user_agent);

// Sends the game window to the play page for the target, or keeps the target
// for the launch when the window does not exist.
void connect(platform::App& app, deeplink::ConnectTarget target);

// The site's root page, or its play page with the target in the query.
Url start_url(const std::optional<deeplink::ConnectTarget>& target);

// "<reported or fallback> QuarnelDesktop/<version>".
std::string user_agent(const std::optional<std::string>& reported, const Version& version);

// The desktop-object script with its four values filled in, and the page
// channel's send function (a JavaScript expression) it sends commands with.
std::string desktop_object_script(std::string_view version, std::string_view sender);

// Posts work to the event loop, so that it runs on a later turn of the loop
// even when called on the event-loop thread.
void defer_to_event_loop(platform::App& app, std::function<void()> work);

// Hides the window (when there is one) to the tray: presence learns the
// client is out of sight and the tray menu is brought up to date.
void hide_to_tray(platform::App& app, platform::Window* window);

// Posts the fullscreen switch of the game window.
void apply_fullscreen(platform::App& app, bool on);

// After the settle time (a timer on the event loop), leaves fullscreen when
// the navigation count is still `generation` (no site navigation came in the
// meantime).
void sync_fullscreen_for(platform::App& app, std::uint64_t generation);

// Reveals the window after the watchdog time (a timer on the event loop)
// unless a page load did first.
void start_watchdog(platform::App& app, std::shared_ptr<std::atomic<bool>> first_load);

// The game web view's hooks. Command URLs, web pages off the site and blob:
// documents of another origin are decided by their frame, at the navigation
// policy: a command runs only when the top document of a page on the site
// made it, and never loads; the system browser opens only for a navigation
// of the top document, and neither a page off the site nor another origin's
// blob: ever loads there. While the frame is not known, a command is refused
// and the others are decided at their response.
platform::NavigationDecision decide_navigation(platform::App& app, const Url& url);
platform::FrameDecision decide_framed_navigation(platform::App& app, const Url& url, platform::Frame frame,
                                                 const std::optional<std::string>& document_url);
void on_new_window(platform::App& app, const Url& url);

// The game window's top document is always the site's: a blob: of another
// origin never loads there (decided by its frame above), and a document that
// is committed there and is not the site's is replaced by the site's root
// page, with a warning. `replacing` holds whether the last top document was
// replaced, so that a root page that is not the site's either is not loaded
// again.
bool is_site_document(const platform::TopDocument& doc);
void on_top_document(platform::App& app, const platform::TopDocument& doc, bool& replacing);
// A new top document of the site is committed: the automatic fullscreen step
// and the presence step (never for a frame's load; the top document's is
// known once it is committed).
void on_main_frame_load(platform::App& app, const Url& url);

// The presence preset for a site navigation.
discord::Presence presence_for(const Url& url);

// What the game page may capture without a prompt: the microphone alone, for
// voice chat, asked by a document of the site (the game web view lets no
// frame inside the page ask). Nothing else is granted.
bool allows_media_capture(const platform::MediaCapture& capture);

}  // namespace quarnel::game
