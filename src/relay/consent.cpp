#include "relay/consent.h"

#include <glib.h>

#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/app.h"
#include "platform/webview.h"
#include "relay/json.h"
#include "relay/mod.h"

namespace quarnel::relay::consent {

std::atomic<bool> ANSWERED{false};

namespace {

// Where the open consent window's page is. Until it has loaded the window
// has asked nothing, so its going records nothing.
enum class Page { Asking, Loading, Withdrawn };
Page g_page = Page::Asking;
// A load that has started gets this long to finish.
platform::Timer g_load_wait;
constexpr std::chrono::seconds kLoadWait{10};

using nlohmann::json;
using platform::NavigationDecision;

constexpr std::string_view kTarget = "quarnel_lib::relay::consent";
constexpr std::string_view kFileName = "relay-consent.json";

std::optional<std::uint64_t> unsigned_of(const json& v, std::uint64_t max) {
    if (!v.is_number_integer()) return std::nullopt;  // floats (also 5.0 and 1e3) are no integers here
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max) return std::nullopt;
        return u;
    }
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

std::optional<Consent> from_values(const json& version, const json& allowed, const json& at, const json* text_rev) {
    if (!version.is_string() || !allowed.is_boolean()) return std::nullopt;
    auto seconds = unsigned_of(at, kU64);
    if (!seconds) return std::nullopt;
    std::uint32_t rev = 1;
    if (text_rev) {
        auto r = unsigned_of(*text_rev, kU32);
        if (!r) return std::nullopt;
        rev = static_cast<std::uint32_t>(*r);
    }
    return Consent{version.get<std::string>(), allowed.get<bool>(), *seconds, rev};
}

std::uint64_t unix_seconds() {
    gint64 us = g_get_real_time();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us / G_USEC_PER_SEC);
}

// The consent page itself, on a host of the site (any scheme).
bool on_consent_page(const Url& url) { return url.path() == kPagePath && config::is_app_host(url.host().value_or("")); }

// The answer a navigation of the page gives: its first "choice" pair when
// that is "allow" or "deny"; any other value is no answer.
std::optional<bool> answer_of(const Url& url) {
    for (auto& [key, value] : url.query_pairs()) {
        if (key != "choice") continue;
        if (value == "allow") return true;
        if (value == "deny") return false;
        return std::nullopt;
    }
    return std::nullopt;
}

void answer(platform::App& app, bool allowed) {
    set_allowed(app, allowed);
    if (auto* w = app.window(kWindowLabel)) w->close();
}

// The window goes without a record, so that the question comes again.
// (Not from inside WebKit's signal: the view goes with the window.)
void withdraw(platform::App& app, const std::string& why) {
    g_page = Page::Withdrawn;
    g_load_wait.cancel();
    log::warn(kTarget, "relay consent: the consent page could not load ({}) - not asking now", why);
    (void)app.post([&app] {
        if (auto* w = app.window(kWindowLabel)) w->destroy();
    });
}

// The window is shown once its page has loaded, so that the user sees the
// question, never an error page in its place. A load that neither finishes
// nor fails (a site that stalls) would keep it hidden for good: after
// kLoadWait without an end it is withdrawn, unless the tray has shown it
// meanwhile for want of any other window.
void on_page_load(platform::App& app, platform::PageLoad event) {
    if (g_page != Page::Loading) return;
    g_load_wait.cancel();
    if (event != platform::PageLoad::Finished) {
        if (auto t = app.post_delayed(kLoadWait, [&app] {
                if (auto* w = app.window(kWindowLabel); w && g_page == Page::Loading && !w->is_visible())
                    withdraw(app, fmt::format("no answer from the site in {} s", kLoadWait.count()));
            }))
            g_load_wait = std::move(*t);
        return;
    }
    g_page = Page::Asking;
    auto* w = app.window(kWindowLabel);
    if (!w) return;
    w->show();
    keep_in_front(app);
}

// A page that could not load asked nothing (WebKit reports the load as
// finished after its failure, which then shows nothing). Once the page has
// been seen, a later failure leaves the window as it is.
void on_load_failed(platform::App& app, const std::string& error) {
    if (g_page == Page::Loading) withdraw(app, error);
}

}  // namespace

std::optional<std::filesystem::path> path(platform::App& app) {
    auto dir = app.config_dir();
    if (!dir) return std::nullopt;
    return *dir / kFileName;
}

std::string current_version() { return config::context().version.to_string(); }

std::optional<Consent> parse(std::string_view text) {
    std::set<std::string> duplicates;
    auto value = parse_json(text, &duplicates);
    if (!value) return std::nullopt;
    if (value->is_object()) {
        // A member of the record given twice spoils the record; other
        // members are ignored, twice or not.
        for (const char* known : {"version", "allowed", "at", "text_rev"})
            if (duplicates.contains(known)) return std::nullopt;
        const json& o = *value;
        auto version = o.find("version"), allowed = o.find("allowed"), at = o.find("at"), rev = o.find("text_rev");
        if (version == o.end() || allowed == o.end() || at == o.end()) return std::nullopt;
        return from_values(*version, *allowed, *at, rev == o.end() ? nullptr : &*rev);
    }
    if (value->is_array()) {
        const json& a = *value;
        if (a.size() != 3 && a.size() != 4) return std::nullopt;
        return from_values(a[0], a[1], a[2], a.size() == 4 ? &a[3] : nullptr);
    }
    return std::nullopt;
}

std::string encode(const Consent& c) {
    return fmt::format(R"({{"version":{},"allowed":{},"at":{},"text_rev":{}}})", text::json_quote(c.version), c.allowed,
                       c.at, c.text_rev);
}

std::optional<Consent> load(platform::App& app) {
    auto p = path(app);
    if (!p) return std::nullopt;
    auto content = read_text_file(*p);
    if (!content) return std::nullopt;
    return parse(*content);
}

Decision decide(const std::optional<Consent>& record, std::string_view current) {
    if (!record) return {false, true};
    if (record->allowed) {
        if (record->text_rev >= TEXT_REV) return {true, false};
        return {false, true};
    }
    if (record->version == current) return {false, false};
    return {false, true};
}

Decision decision(platform::App& app) { return decide(load(app), current_version()); }

void save(platform::App& app, bool allowed) {
    auto p = path(app);
    if (!p) return;
    std::error_code ec;
    std::filesystem::create_directories(p->parent_path(), ec);
    Consent record{current_version(), allowed, unix_seconds(), TEXT_REV};
    if (!text::is_valid_utf8(record.version)) {
        log::warn(kTarget, "relay consent: could not encode: the version is not UTF-8");
        return;
    }
    std::string bytes = encode(record);
    // Through a temporary file and a rename: a record is never half there.
    GError* error = nullptr;
    if (!g_file_set_contents(p->c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error))
        log::warn(kTarget, "relay consent: could not save: {}", text::take_error(error));
}

std::string page_url(std::string_view origin, std::string_view version) {
    return fmt::format("{}{}?v={}&rev={}", origin, kPagePath, version, TEXT_REV);
}

void show(platform::App& app) {
    if (auto* w = app.window(kWindowLabel)) {
        w->focus();
        return;
    }
    ANSWERED.store(false);
    g_page = Page::Loading;
    std::string text = page_url(config::origin(), current_version());
    auto url = Url::parse(text);
    if (!url) {
        log::error(kTarget, "relay consent: bad url {}", text);
        return;
    }
    platform::WindowOptions window;
    window.label = std::string(kWindowLabel);
    window.title = "Quarnel \u2014 help other players connect";
    window.width = 560;
    window.height = 580;
    window.resizable = false;
    window.center = true;
    window.visible = false;  // shown once the page has loaded

    platform::WebViewOptions view;
    view.url = *url;
    view.on_navigation = [](const Url& u) { return decide_navigation(u); };
    view.on_framed_navigation = [&app](const Url& u, platform::Frame frame, const std::optional<std::string>& doc) {
        return on_framed_navigation(app, u, frame, doc);
    };
    // No frame of the page loads anything (a srcdoc aside): none can hold a
    // document that navigates the window to a choice, and a frame's own
    // navigations never reach the policy, which therefore decides every
    // navigation of the page as the top document's own, before anything
    // loads. A page that holds a srcdoc frame gives no answer.
    view.frame_schemes = std::vector<std::string>{};
    // New windows are refused and go nowhere, not even to the browser.
    view.on_new_window = [](const Url&) {};
    view.on_page_load = [&app](platform::PageLoad event, const std::string&) { on_page_load(app, event); };
    view.on_load_failed = [&app](const std::string&, const std::string& error) { on_load_failed(app, error); };
    auto built = platform::create_webview_window(app, window, std::move(view));
    if (!built) log::error(kTarget, "relay consent: could not open the window: {}", built.error());
}

void keep_in_front(platform::App& app) {
    auto* w = app.window(kWindowLabel);
    if (!w) return;
    // The game window is revealed after the consent window is up, and
    // openbox then stacks it above the consent window; presented again, the
    // consent window is back on top with the focus. As the game window's
    // dialog it stays above the game, fullscreen or not, also once the user
    // has clicked the game; the link alone does not give it the focus, so a
    // fullscreen switch of the game does not take the keyboard away from it.
    w->set_parent(app.window("game"));
    if (w->is_visible()) w->focus();
}

NavigationDecision decide_navigation(const Url& url) {
    return on_consent_page(url) ? NavigationDecision::ByFrame : NavigationDecision::Refuse;
}

platform::FrameDecision on_framed_navigation(platform::App& app, const Url& url, platform::Frame frame,
                                             const std::optional<std::string>& document) {
    using platform::FrameDecision;
    if (!on_consent_page(url)) return FrameDecision::Refuse;
    auto allowed = answer_of(url);
    if (frame != platform::Frame::Main) {
        if (allowed) log::warn(kTarget, "relay consent: ignoring a choice from a frame inside the page");
        return FrameDecision::Refuse;
    }
    if (!allowed) return FrameDecision::Load;
    auto from = Url::parse(document.value_or(""));
    if (!from || !on_consent_page(*from)) {
        log::warn(kTarget, "relay consent: ignoring a choice from another page");
        return FrameDecision::Refuse;
    }
    ANSWERED.store(true);
    (void)app.post([&app, allowed = *allowed] { answer(app, allowed); });
    return FrameDecision::Refuse;
}

void on_closed(platform::App& app) {
    bool asked = std::exchange(g_page, Page::Asking) == Page::Asking;
    g_load_wait.cancel();
    if (ANSWERED.exchange(false) || !asked) return;
    log::info(kTarget, "relay consent: closed without a choice \u2014 not relaying");
    set_allowed(app, false);
}

}  // namespace quarnel::relay::consent
