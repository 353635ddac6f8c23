// Web views in our windows (WebKitGTK 4.1): embedded pages served from the
// application's assets, remote pages, an initialisation script, host script
// evaluation and the page hooks (navigation, new windows, page loads, title
// changes, downloads).
//
// Everything here runs on the event-loop thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "platform/app_info.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quarnel::platform {

class App;
class Window;
struct WindowOptions;

// The framework's own scheme for the embedded pages: "app://localhost/<key>".
inline constexpr const char* kAssetScheme = "app";
std::string asset_url(std::string_view key);

// The web context of the views without shared memory. The views with it
// have one of their own (web processes of their own), with the same website
// data, so every web view shares one network session (proxy settings, TLS,
// resolver, cache and cookies).
WebKitWebContext* web_context();

// Serves the application's embedded assets under the asset scheme, decompressed,
// with its content-security policy as a response header. The
// scheme is registered with each web context once (secure and CORS-enabled);
// a later call only replaces the assets served. create_webview_window calls
// it, so callers need it only to serve assets before any window exists.
void register_asset_scheme(const AppInfo& info);

// The decoded bytes of an embedded asset; none when the key is unknown or its
// data does not decode to the recorded size.
std::optional<std::string> decode_asset(const AppInfo& info, std::string_view key);

// A load of the view's top-level document: Started once the navigation is
// allowed (the view's URL may still be the last document's then), Committed
// once its document replaces the last one (with the new document's URL),
// Finished at its end.
enum class PageLoad { Started, Committed, Finished };

// What the navigation hook decides for one navigation.
enum class NavigationDecision {
    Allow,
    Refuse,  // the page stays, and no error page is shown
    // Decided by on_framed_navigation, at the navigation policy, with what
    // the view knows there of the frame that the navigation loads in.
    ByFrame,
};

// Where a navigation loads. WebKitGTK 2.50 tells a navigation's frame only
// at its response, so at the policy the view knows one thing for sure:
// Main, a navigation of the view's top-level document made by that
// document. It is known so, for a navigation that is no redirect, when
// - the top document announced it in a world of our own, in the task that
//   started it: the user's click on one of its links or a submit of one of
//   its forms aimed at itself, or, with the Navigation API (navigation_api),
//   any navigation of the top that a document of its own origin started;
// - or no frame inside the page has had a document of its own (none was
//   handed a response, none is a srcdoc frame) since the top document was
//   committed, and either the frame policy bars frames from its scheme or
//   the top document holds no frame at all (window.length, read in that
//   world).
// Anything else is Unknown at the policy; at the response the frame is Main
// or Sub.
enum class Frame { Main, Sub, Unknown };

// What on_framed_navigation decides.
enum class FrameDecision {
    Load,
    Refuse,  // the page stays, and no error page is shown
    // For a frame still Unknown: the request goes out, and the hook is
    // asked again at its response (or, in the main frame, when the load
    // fails before one) with the frame known. Once the frame is known it
    // counts as Refuse.
    AtResponse,
};

// A way in from the view's own initialisation script to on_page_message:
// the script calls a function that page_channel_sender() writes, with a
// text. It is carried over a script message handler of a world of our own
// (no page script runs there, so the page's window has no such handler)
// in the top-level document only; the page world's end is an event type
// that holds the channel's random id, dispatched through functions taken
// when the script starts, before any of the page's own scripts run. So
// neither the page nor its frames can send on it, short of guessing the
// id. There is no limit on a text's length (a document title reaches the
// client cut at 1000 characters).
struct PageChannel {
    std::string id;
};
PageChannel new_page_channel();
// A JavaScript expression for the initialisation script: the channel's
// send function (one argument, a text; other values are dropped).
std::string page_channel_sender(const PageChannel& channel);

// A top-level document once it is committed, as our own world reads it
// there: the view's URL (a failed load's error page has the failed URL), the
// document's origin ("null" when opaque: WebKit gives a top-level
// about:blank one, whoever went there) and its referrer (the address of the
// document that went there, as far as that document's referrer policy sent
// it; empty when none was).
struct TopDocument {
    std::string url;
    std::string origin;
    std::string referrer;
};

// Media capture that a page asks for: a request of the top document
// (getUserMedia, getDisplayMedia), or a permission query of the page for
// one kind ("microphone", "camera").
struct MediaCapture {
    bool microphone = false;
    bool camera = false;
    bool screen = false;
    // For a request the view's document (the main frame's, as last
    // committed; none before the first), for a query the origin that WebKit
    // asks for, which is the top document's also for its frames' queries.
    std::optional<Url> document;
};

// Tests only: the views made afterwards capture from WebKit's fake devices
// instead of the machine's, also while their window does not have the focus.
void use_mock_capture_devices(bool on);

struct DownloadEvent {
    enum class Kind { Requested, Finished } kind;
    std::string url;  // the download's source URL
    // Requested: the destination the web view proposes; the hook may change it.
    std::filesystem::path destination;
    // Finished: the final path when known, and whether the download succeeded.
    std::optional<std::filesystem::path> path;
    bool success = false;
};

struct WebViewOptions {
    // The page to load: an embedded asset key ("/index.html") or an external
    // URL.
    std::optional<std::string> asset;
    std::optional<Url> url;
    std::optional<std::string> user_agent;
    // Runs at document start in the main frame only, before the page's own
    // scripts.
    std::optional<std::string> init_script;
    std::optional<std::string> background_color;  // "#rrggbb", opaque
    // The framework's handler for items dragged onto the view from outside:
    // on, it takes file drops itself (the page never sees them, and the view
    // does not navigate to a dropped file); off, drops go to the page's own
    // HTML5 drag-and-drop.
    bool drag_drop = true;
    bool zoom_hotkeys = true;  // Ctrl+/-/0 and Ctrl+wheel zoom
    bool clipboard = false;    // page scripts may read and write the clipboard
    // The label of a window whose web view this one joins: the new view runs
    // in that view's web process, which is already up, instead of starting
    // one of its own (about half a second here). Settings, script and hooks
    // stay this view's own. When the other view goes, the process keeps what
    // its page left behind (about 30 MiB here). Without such a window, or
    // when it has no web view, the view starts its own process as usual.
    std::optional<std::string> share_process_with;
    // The schemes (lower case, without the colon) that frames inside the
    // view's pages may load. With it, every top-level document the view
    // loads gets, at its start, a content-security policy whose frame-src
    // and object-src list only these: a frame's navigation to another
    // scheme, whoever makes it, is then refused by the page's own loader
    // in the web process, before the navigation hook is asked, for every
    // frame of the top document (in shadow trees too) and for the srcdoc,
    // about:blank and data: documents below them, which take the policy
    // over. An empty list keeps every frame from loading anything but a
    // srcdoc. The page's own policies stay in force beside it.
    std::optional<std::vector<std::string>> frame_schemes;
    // Script calls of window.open are passed on (to on_new_window) also
    // without a user's click. WebKit's default drops them silently.
    bool script_windows = false;
    // WebKit's Navigation API (window.navigation, off by default in
    // WebKitGTK 2.50) in the view's pages: its navigate event tells the view
    // of every navigation of the top document that a document of the top's
    // origin starts (a script's location change too), so more of them are
    // known to be the top's own at the policy (see Frame).
    bool navigation_api = false;
    std::optional<PageChannel> page_channel;
    // SharedArrayBuffer in the view's pages (the constructor, and shared
    // memory, WebAssembly's too, that goes to workers), whether the page is
    // cross-origin isolated or not: WebKitGTK 2.50 has no way to give it to
    // isolated documents alone. The view runs in web processes apart from
    // those of every view without it (a web context of its own), so those
    // never have it; share_process_with across the two is ignored.
    bool shared_memory = false;

    // Every navigation of the view (any frame, any scheme, the private
    // command scheme included), before the frame is known.
    std::function<NavigationDecision(const Url&)> on_navigation;
    // The navigations left to the frame: the frame as far as it is known
    // and the URL of the view's document (the main frame's, as last
    // committed). A refused main-frame load reports its start but no
    // finish when it was refused at its response.
    std::function<FrameDecision(const Url&, Frame, const std::optional<std::string>& document)> on_framed_navigation;
    // A request to open a new window (a link with a target, a script's
    // window.open, whatever the URL's scheme); the window is always
    // refused. It is passed on when a user's click made it, or when the
    // top document made it while no frame inside the page has (had) a
    // document of its own and none is there; other requests are dropped,
    // with an info line (the URL's origin) once per top document.
    std::function<void(const Url&)> on_new_window;
    // A text sent on the page channel by the initialisation script of the
    // top-level document.
    std::function<void(const std::string& text)> on_page_message;
    std::function<void(PageLoad, const std::string& url)> on_page_load;
    // Every top-level document, soon after it is committed (after the
    // Committed load event; not for one that was replaced meanwhile).
    std::function<void(const TopDocument&)> on_top_document;
    // The main frame's load failed on its way (the host unreachable, a TLS
    // failure; not a refusal or a cancel), before WebKit shows its own error
    // page; the load's Finished follows.
    std::function<void(const std::string& url, const std::string& error)> on_load_failed;
    std::function<void(const std::string& title)> on_title_changed;
    // Decides the media capture that the view's top document asks for: a
    // request is granted or refused, a permission query for "microphone" or
    // "camera" is answered "granted" or "denied" by the same rule. Frames
    // inside the page never get to ask (their calls are refused in the page
    // with NotAllowedError; WebKit does not tell the client which frame
    // asks). Without the hook, or when the view's web processes cannot keep
    // the frames from asking, everything is refused. Each request's
    // decision is logged with what it asked for and the document's URL
    // without its query.
    std::function<bool(const MediaCapture&)> on_media_capture;
    // Downloads started by this view; always allowed. Requested comes with a
    // proposed destination in the user's download folder, which the hook may
    // change (an empty path cancels the download); Finished follows once.
    std::function<void(DownloadEvent&)> on_download;
};

class WebView {
public:
    virtual ~WebView() = default;

    // Evaluates the script in the main frame. The immediate result tells
    // whether it could be handed to the page; the completion, when given,
    // gets the script's error (the page's exception text) or success.
    virtual std::expected<void, std::string> evaluate_script(
        const std::string& script, std::function<void(std::expected<void, std::string>)> done = nullptr) = 0;

    virtual std::expected<void, std::string> navigate(const Url& url) = 0;

    // The document's current URL; none before anything is loaded.
    virtual std::optional<std::string> url() const = 0;

    // The URL of the main frame's document as last committed (a load in
    // progress does not change it until it commits); none before the first.
    virtual std::optional<std::string> document_url() const = 0;

    virtual WebKitWebView* raw() const = 0;
};

// Starts a web process of the kind (with or without shared memory) now, for
// the next view of that kind that names no process to share: that view then
// starts in it at once, instead of waiting for a process of its own (about
// half a second here). Until then the process holds an empty page. Does
// nothing while a started process waits for its view.
void start_web_process(bool shared_memory);

// Builds a window with a web view filling it.
std::expected<Window*, std::string> create_webview_window(App& app, const WindowOptions& window, WebViewOptions view);

}  // namespace quarnel::platform
