#include "shell/game.h"

#include <array>
#include <cstdlib>

#include "base/log.h"
#include "base/semver.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/app.h"
#include "platform/webview.h"
#include "shell/boot.h"
#include "shell/bridge.h"
#include "shell/screenshots.h"
#include "shell/state.h"
#include "shell/tray.h"

extern const unsigned char quarnel_desktop_object[];
extern const std::size_t quarnel_desktop_object_size;

namespace quarnel::game {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::game";
constexpr std::string_view kBootTarget = "quarnel_lib::boot";
constexpr std::string_view kBridgeTarget = "quarnel_lib::bridge";
constexpr std::string_view kMarker = "QuarnelDesktop";

// What frames inside the game page may load: what the navigation policy
// lets them load. Commands (the private scheme) are not among them, so no
// frame can navigate to one at all.
constexpr std::array<std::string_view, 5> kFrameSchemes{"http", "https", "about", "blob", "data"};

// The waits in use: the product's own (Timings' defaults) unless a test
// program shortened them.
std::atomic<std::int64_t> g_reveal_ms{Timings{}.reveal_watchdog.count()};
std::atomic<std::int64_t> g_settle_ms{Timings{}.fullscreen_settle.count()};

bool env_switch(const char* name) {
    const char* v = std::getenv(name);
    return v && text::is_switch_on(v);
}

void replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
    if (auto pos = text.find(placeholder); pos != std::string::npos) text.replace(pos, placeholder.size(), value);
}

void reveal(platform::App& app) {
    if (auto* w = app.window("game")) {
        w->show();
        w->focus();
    }
    if (auto* boot = app.window("boot")) boot->close();
}

// Runs on the event loop: sets the game window's fullscreen state when it
// differs from the wanted one.
void switch_fullscreen(platform::App& app, bool on) {
    auto* w = app.window("game");
    if (!w) return;
    auto current = w->is_fullscreen();
    if (!current) {
        if (!on) return;
    } else if (*current == on) {
        return;
    }
    log::info(kTarget, "{} fullscreen", on ? "entering" : "leaving");
    if (auto r = w->set_fullscreen(on); !r) log::error(kTarget, "set_fullscreen({}) failed: {}", on, r.error());
}

void on_page_load(platform::App& app, const std::shared_ptr<std::atomic<bool>>& first_load, platform::PageLoad event,
                  const std::string& url) {
    if (event == platform::PageLoad::Committed) {
        if (auto u = Url::parse(url)) on_main_frame_load(app, *u);
        return;
    }
    if (event != platform::PageLoad::Finished) return;
    log::info(kTarget, "page load finished: {}", url);
    if (!first_load->exchange(true)) defer_to_event_loop(app, [&app] { reveal(app); });
}

void show_launch_error(platform::App& app, const std::string& error) {
    log::error(kTarget, "failed to create the game window: {}", error);
    std::string message = "Could not create the game window: " + error;
    auto* boot = app.window("boot");
    if (!boot) {
        log::error(kBootTarget, "boot window is gone; error was: {}", message);
        return;
    }
    std::expected<void, std::string> r = std::unexpected(std::string("the splash has no web view"));
    if (boot->webview()) r = boot->webview()->evaluate_script(boot::call_boot("error", message));
    if (!r) log::error(kBootTarget, "failed to push error to the splash: {}", r.error());
}

// An http or https URL (or origin) on a host of the site.
bool on_site(const Url& url) {
    return (url.scheme() == "http" || url.scheme() == "https") && url.host() && config::is_app_host(*url.host());
}
bool on_site(std::string_view text) {
    auto url = Url::parse(text);
    return url && on_site(*url);
}

// A blob: URL names the origin that made it ("blob:https://host/<id>",
// "blob:null/<id>" for an opaque one).
bool blob_of_the_site(const Url& url) { return on_site(url.path()); }

void auto_fullscreen(platform::App& app, const Url& url) {
    if (env_switch("VEXA_NO_AUTO_FULLSCREEN")) return;
    bool play = config::is_play_path(url.path());
    std::uint64_t g = state::of(app).nav_generation.fetch_add(1) + 1;
    if (play) {
        apply_fullscreen(app, true);
    } else {
        sync_fullscreen_for(app, g);
    }
}

}  // namespace

void set_timings(const Timings& t) {
    g_reveal_ms.store(t.reveal_watchdog.count());
    g_settle_ms.store(t.fullscreen_settle.count());
}

Timings timings() {
    return Timings{std::chrono::milliseconds(g_reveal_ms.load()), std::chrono::milliseconds(g_settle_ms.load())};
}

std::string user_agent(const std::optional<std::string>& reported, const Version& version) {
    std::string base;
    if (reported) base = std::string(text::trim(*reported));
    if (base.empty()) base = kFallbackUserAgent;
    return fmt::format("{} {}/{}", base, kMarker, version.to_string());
}

std::string desktop_object_script(std::string_view version, std::string_view sender) {
    std::string script(reinterpret_cast<const char*>(quarnel_desktop_object), quarnel_desktop_object_size);
    replace_once(script, "\"@SCHEME@\"", text::json_quote(bridge::kScheme));
    replace_once(script, "\"@VERSION@\"", text::json_quote(version));
    replace_once(script, "\"@PLATFORM@\"", text::json_quote("linux"));
    replace_once(script, "\"@MARK@\"", text::json_quote(bridge::kTitleMarker));
    replace_once(script, "\"@SEND@\"", sender);
    return script;
}

Url start_url(const std::optional<deeplink::ConnectTarget>& target) {
    Url url = config::origin_url();
    if (target) {
        url.set_path("/play");
        url.append_query_pair("connect", target->server);
        if (target->game_dir) url.append_query_pair("mod", *target->game_dir);
    } else {
        url.set_path("/");
    }
    return url;
}

void start_page_process() { platform::start_web_process(true); }

void maybe_launch(platform::App& app) {
    auto& st = state::of(app);
    if (!st.boot_ready.load() || !st.updates_settled.load()) return;
    auto ua = st.user_agent();
    defer_to_event_loop(app, [&app, ua = std::move(ua)]() mutable { launch(app, std::move(ua)); });
}

void launch(platform::App& app, std::optional<std::string> reported_ua) {
    boot::set_status(app, "Starting\u2026");
    auto& st = state::of(app);
    // A game window that has gone (closed while the client was not resident)
    // is built again for a splash that the tray started anew.
    if (st.launched.exchange(true) && app.window("game")) {
        log::debug(kTarget, "launch() called again; routing into the existing window");
        if (auto target = st.take_pending_connect()) connect(app, std::move(*target));
        return;
    }

    const auto& version = config::context().version;
    std::string ua = user_agent(reported_ua, version);
    log::info(kTarget, "game window user agent: {}", ua);
    auto target = st.take_pending_connect();
    Url url = start_url(target);
    log::info(kTarget, "loading {}", url.to_string());

    auto first_load = std::make_shared<std::atomic<bool>>(false);

    platform::WindowOptions window;
    window.label = "game";
    window.title = "Quarnel";
    window.width = 1280;
    window.height = 720;
    window.min_size = std::pair{1024, 576};
    window.center = true;
    window.resizable = true;
    window.visible = false;
    window.fullscreen = env_switch("VEXA_FULLSCREEN");
    window.background_color = "#0b0b0d";

    platform::WebViewOptions view;
    view.url = url;
    view.user_agent = ua;
    view.page_channel = platform::new_page_channel();
    view.init_script = desktop_object_script(version.to_string(), platform::page_channel_sender(*view.page_channel));
    view.frame_schemes = std::vector<std::string>(kFrameSchemes.begin(), kFrameSchemes.end());
    view.script_windows = true;
    // So that the page's own script navigations are known as its own with
    // frames around; the page gets window.navigation too, as pages in
    // Chromium have it.
    view.navigation_api = true;
    view.background_color = "#0b0b0d";
    view.drag_drop = false;
    view.zoom_hotkeys = false;
    view.clipboard = true;
    // What the site's page needs: shared memory for its audio (the page
    // runs apart from the splash's process, which has none, in the one
    // start_page_process started), and the microphone for voice chat.
    view.shared_memory = true;
    view.on_media_capture = [](const platform::MediaCapture& c) { return allows_media_capture(c); };
    view.on_navigation = [&app](const Url& u) { return decide_navigation(app, u); };
    view.on_framed_navigation = [&app](const Url& u, platform::Frame frame, const std::optional<std::string>& doc) {
        return decide_framed_navigation(app, u, frame, doc);
    };
    view.on_page_message = [&app](const std::string& text) {
        auto* w = app.window("game");
        bridge::on_page_message(app, w && w->webview() ? w->webview()->document_url() : std::nullopt, text);
    };
    view.on_new_window = [&app](const Url& u) { on_new_window(app, u); };
    view.on_page_load = [&app, first_load](platform::PageLoad e, const std::string& u) {
        on_page_load(app, first_load, e, u);
    };
    view.on_top_document = [&app, replacing = std::make_shared<bool>(false)](const platform::TopDocument& doc) {
        on_top_document(app, doc, *replacing);
    };
    view.on_title_changed = [&app](const std::string& title) {
        if (!title.starts_with(bridge::kTitleMarker)) return;
        auto* w = app.window("game");
        bridge::on_title(app, w && w->webview() ? w->webview()->document_url() : std::nullopt, title);
    };
    view.on_download = [](platform::DownloadEvent& e) { screenshots::on_download(e); };

    auto built = platform::create_webview_window(app, window, std::move(view));
    if (!built) {
        show_launch_error(app, built.error());
        return;
    }
    start_watchdog(app, std::move(first_load));
}

void start_watchdog(platform::App& app, std::shared_ptr<std::atomic<bool>> first_load) {
    auto wait = timings().reveal_watchdog;
    auto timer = app.post_delayed(wait, [&app, first_load = std::move(first_load), wait] {
        if (first_load->exchange(true)) return;
        log::warn(kTarget, "no page load after {}s - revealing the window anyway",
                  std::chrono::duration<double>(wait).count());
        reveal(app);
    });
    if (!timer) log::error(kTarget, "failed to defer work to the event loop: {}", timer.error());
}

void connect(platform::App& app, deeplink::ConnectTarget target) {
    auto* w = app.window("game");
    if (!w) {
        state::of(app).set_pending_connect(std::move(target));
        return;
    }
    Url url = start_url(target);
    log::info(kTarget, "deep link -> {}", url.to_string());
    std::expected<void, std::string> r = std::unexpected(std::string("the game window has no web view"));
    if (w->webview()) r = w->webview()->navigate(url);
    if (!r) {
        log::error(kTarget, "navigate failed: {}", r.error());
        return;
    }
    w->unminimize();
    w->focus();
}

void defer_to_event_loop(platform::App& app, std::function<void()> work) {
    if (auto r = app.post(std::move(work)); !r)
        log::error(kTarget, "failed to defer work to the event loop: {}", r.error());
}

void hide_to_tray(platform::App& app, platform::Window* window) {
    if (window) window->hide();
    discord::send(discord::cmd::Visible{false});
    tray::refresh(app);
}

void apply_fullscreen(platform::App& app, bool on) {
    defer_to_event_loop(app, [&app, on] { switch_fullscreen(app, on); });
}

void sync_fullscreen_for(platform::App& app, std::uint64_t generation) {
    auto timer = app.post_delayed(timings().fullscreen_settle, [&app, generation] {
        if (state::of(app).nav_generation.load() == generation) switch_fullscreen(app, false);
    });
    if (!timer) log::error(kTarget, "failed to defer work to the event loop: {}", timer.error());
}

discord::Presence presence_for(const Url& url) {
    discord::Presence p = discord::Presence::menu();
    if (!config::is_play_path(url.path())) return p;
    auto pairs = url.query_pairs();
    auto has = [&](std::string_view key) {
        for (const auto& [k, v] : pairs)
            if (k == key) return true;
        return false;
    };
    if (has("match")) {
        p.details = "In a competitive match";
    } else if (has("connect")) {
        p.details = "Connecting to a server";
    } else if (has("host")) {
        p.details = "Hosting a co-op game";
    } else {
        p.details = "Finding a server";
    }
    for (const auto& [k, v] : pairs) {
        if (k == "mod" && v == "svencoop") {
            p.small_image = "svencoop";
            p.small_text = "Sven Co-op";
            break;
        }
    }
    return p;
}

platform::NavigationDecision decide_navigation(platform::App&, const Url& url) {
    using platform::NavigationDecision;
    const std::string& scheme = url.scheme();
    if (scheme == bridge::kScheme) return NavigationDecision::ByFrame;
    if (scheme == "http" || scheme == "https") {
        if (!url.host() || !config::is_app_host(*url.host())) return NavigationDecision::ByFrame;
        return NavigationDecision::Allow;
    }
    // Another origin's blob: may be a frame's document, never the top's.
    if (scheme == "blob" && !blob_of_the_site(url)) return NavigationDecision::ByFrame;
    if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationDecision::Allow;
    log::warn(kBridgeTarget, "blocked navigation to unsupported scheme {}: {}", scheme, url.to_string());
    return NavigationDecision::Refuse;
}

platform::FrameDecision decide_framed_navigation(platform::App& app, const Url& url, platform::Frame frame,
                                                 const std::optional<std::string>& document_url) {
    using platform::FrameDecision;
    // A command never loads; it runs when the top document made it.
    if (url.scheme() == bridge::kScheme) {
        bridge::on_command_navigation(app, url, frame, document_url);
        return FrameDecision::Refuse;
    }
    // A page off the site: the system browser shows it when the top
    // document goes there; in a frame inside the page (a video, a captcha)
    // it is left to the content-security policy. Not known yet: decided
    // once its response says which frame it is.
    if (frame == platform::Frame::Unknown) return FrameDecision::AtResponse;
    if (frame == platform::Frame::Sub) return FrameDecision::Load;
    if (url.scheme() == "blob") {
        log::warn(kTarget, "refusing a top-level document of another origin: {}", url.to_string());
        return FrameDecision::Refuse;
    }
    bridge::open_external(app, url.to_string());
    return FrameDecision::Refuse;
}

bool is_site_document(const platform::TopDocument& doc) {
    if (on_site(doc.origin)) return true;
    if (doc.origin != "null") return false;
    // An opaque origin: a page of the site served sandboxed, or WebKit's
    // error page for one, has the page's URL; an about:blank or data:
    // document is the site's when the document that went there was.
    if (on_site(doc.url)) return true;
    auto url = Url::parse(doc.url);
    return url && (url->scheme() == "about" || url->scheme() == "data") && on_site(doc.referrer);
}

void on_top_document(platform::App& app, const platform::TopDocument& doc, bool& replacing) {
    if (is_site_document(doc)) {
        replacing = false;
        return;
    }
    auto url = Url::parse(doc.url);
    std::string shown = url ? bridge::loggable(*url) : doc.url;
    // The site's root page that replaced the last one is not the site's
    // either (its host unreachable in a way that WebKit shows as
    // about:blank): it stays, rather than being loaded again and again.
    if (std::exchange(replacing, true)) {
        log::warn(kTarget, "the top document {} is not the site's, nor was the one before it", shown);
        return;
    }
    Url root = start_url(std::nullopt);
    log::warn(kTarget, "the top document {} (origin {}) is not the site's; loading the site's root page {}", shown,
              doc.origin, root.to_string());
    auto* w = app.window("game");
    std::expected<void, std::string> r = std::unexpected(std::string("the game window has no web view"));
    if (w && w->webview()) r = w->webview()->navigate(root);
    if (!r) log::error(kTarget, "navigate failed: {}", r.error());
}

void on_main_frame_load(platform::App& app, const Url& url) {
    if (url.scheme() != "http" && url.scheme() != "https") return;
    if (!url.host() || !config::is_app_host(*url.host())) return;
    auto_fullscreen(app, url);
    discord::send(discord::cmd::Set{presence_for(url)});
}

bool allows_media_capture(const platform::MediaCapture& capture) {
    if (!capture.microphone || capture.camera || capture.screen || !capture.document) return false;
    const Url& document = *capture.document;
    if (document.scheme() != "http" && document.scheme() != "https") return false;
    return document.host() && config::is_app_host(*document.host());
}

void on_new_window(platform::App& app, const Url& url) {
    // A command URL is no page to open, and its query stays out of the log.
    if (url.scheme() == bridge::kScheme) {
        log::warn(kBridgeTarget, "refusing to open non-http url: {}", bridge::loggable(url));
        return;
    }
    bridge::open_external(app, url.to_string());
}

}  // namespace quarnel::game
