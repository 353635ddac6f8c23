// The desktop object in a real web view: its commands on the page channel,
// the page-side argument checks, the presence card encoder, the marker class
// and the gestures. Every command that arrives is recorded, and every title
// change of the page, as the title hook would see it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <regex>

#include "platform/app.h"
#include "platform/webkit_harness.h"
#include "platform/webview.h"
#include "shell/game.h"

namespace quarnel::game {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarnel::testing::eval;
using quarnel::testing::run_for;
using quarnel::testing::run_until;
using quarnel::testing::TestServer;

constexpr const char* kPage =
    "<!doctype html><html class=\"page\"><head><title>Own title</title></head><body>"
    "<input id=\"field\"><div id=\"plain\">x</div></body></html>";

class DesktopObject : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(quarnel::testing::init_gui()) << "these tests need a display"; }

    void SetUp() override {
        app_ = quarnel::testing::make_app();
        site_.on("/", TestServer::Response{200, "text/html", kPage});
        platform::WindowOptions window;
        window.label = "game";
        window.width = 800;
        window.height = 600;
        platform::WebViewOptions view;
        view.url = *Url::parse(site_.origin() + "/");
        view.page_channel = platform::new_page_channel();
        view.init_script = desktop_object_script("1.41.1+4", platform::page_channel_sender(*view.page_channel));
        view.on_navigation = [](const Url&) { return platform::NavigationDecision::Allow; };
        view.on_title_changed = [this](const std::string& t) { titles_.push_back({t, Clock::now()}); };
        view.on_page_message = [this](const std::string& m) { messages_.push_back(m); };
        auto w = platform::create_webview_window(*app_, window, std::move(view));
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(raw()); }));
        ASSERT_TRUE(run_until([&] { return js("document.readyState") == "complete"; }));
        run_for(50ms);
        titles_.clear();
        messages_.clear();
    }

    void TearDown() override {
        if (auto* w = app_->window("game")) {
            gtk_widget_destroy(GTK_WIDGET(w->gtk()));
            run_for(20ms);
        }
    }

    WebKitWebView* raw() const { return app_->window("game")->webview()->raw(); }
    std::string js(const std::string& script) const { return eval(raw(), script); }

    // The commands that arrived, in order; the object's own capability
    // report is left out.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& m : messages_)
            if (!m.starts_with("app/diag?wasm=")) out.push_back(m);
        return out;
    }
    // What the page was doing, for a wait that ran out.
    std::string page_state() {
        std::string out = "commands seen:";
        for (const auto& m : messages_) out += "\n  " + m.substr(0, 60);
        out += "\npage: " + js("document.visibilityState + ', title ' + document.title");
        return out;
    }

    // Runs the calls, then a last command that marks their end, and returns
    // what the calls sent.
    std::vector<std::string> sent_by(const std::string& calls) {
        messages_.clear();
        js("(function () { " + calls + "; vexaDesktop.relayStatus(); })(); 'ok'");
        EXPECT_TRUE(run_until([&] {
            auto c = commands();
            return !c.empty() && c.back() == "relay/status";
        })) << calls
            << "\n"
            << page_state();
        auto c = commands();
        if (!c.empty()) c.pop_back();
        return c;
    }

    std::unique_ptr<platform::App> app_;
    TestServer site_;
    std::vector<std::pair<std::string, Clock::time_point>> titles_;
    std::vector<std::string> messages_;
};

TEST_F(DesktopObject, MembersAreFixedAndFrozen) {
    EXPECT_EQ(js("Object.keys(window.vexaDesktop).join(',')"),
              "isDesktop,version,platform,toggleFullscreen,setFullscreen,minimize,quit,openExternal,pairKeltrim,"
              "steamGamedir,setPresence,clearPresence,resumePresence,setVolunteerRelay,relayStatus,showRelayConsent");
    EXPECT_EQ(js("String(window.__VEXA_DESKTOP__ === window.vexaDesktop)"), "true");
    EXPECT_EQ(js("[vexaDesktop.isDesktop, vexaDesktop.version, vexaDesktop.platform].join(' ')"),
              "true 1.41.1+4 linux");
    EXPECT_EQ(js("String(Object.isFrozen(vexaDesktop))"), "true");
    EXPECT_EQ(js("vexaDesktop.quit = 1; typeof vexaDesktop.quit"), "function");
    EXPECT_EQ(js("String(vexaDesktop.minimize())"), "undefined");
    // Running the script again leaves the first object in place; the page
    // may still replace the global itself.
    js("window.first = window.vexaDesktop; 'ok'");
    js(desktop_object_script("9.9.9", "null") + "; 'ok'");
    EXPECT_EQ(js("String(window.first === window.vexaDesktop) + ' ' + vexaDesktop.version"), "true 1.41.1+4");
    EXPECT_EQ(js("window.vexaDesktop = 5; String(window.vexaDesktop)"), "5");
}

TEST_F(DesktopObject, MarkerClassIsAddedOnce) {
    EXPECT_EQ(js("document.documentElement.getAttribute('class')"), "page is-desktop-client");
}

TEST_F(DesktopObject, CommandsArriveInOrderAndLeaveTheTitleAlone) {
    js("vexaDesktop.quit(); vexaDesktop.minimize(); 'ok'");
    ASSERT_TRUE(run_until([&] { return commands().size() == 2; })) << page_state();
    EXPECT_EQ(commands(), (std::vector<std::string>{"app/quit", "app/minimize"}));

    // The same command twice, and a burst: every one arrives, in order.
    messages_.clear();
    js("vexaDesktop.minimize(); vexaDesktop.minimize(); 'ok'");
    js("for (let i = 0; i < 25; i++) vexaDesktop.setVolunteerRelay(i % 2); 'ok'");
    ASSERT_TRUE(run_until([&] { return commands().size() == 27; })) << page_state();
    auto c = commands();
    EXPECT_EQ(c[0], "app/minimize");
    EXPECT_EQ(c[1], "app/minimize");
    for (std::size_t i = 2; i < c.size(); ++i) EXPECT_EQ(c[i], i % 2 ? "relay/set?on=1" : "relay/set?on=0") << i;

    // A title the page sets meanwhile is the page's: the object never
    // writes one.
    js("vexaDesktop.minimize(); document.title = 'Page changed it'; vexaDesktop.quit(); 'ok'");
    ASSERT_TRUE(run_until([&] { return commands().size() == 29; })) << page_state();
    run_for(60ms);
    EXPECT_EQ(js("document.title"), "Page changed it");
    std::vector<std::string> seen;
    for (const auto& [t, at] : titles_) seen.push_back(t);
    EXPECT_EQ(seen, std::vector<std::string>{"Page changed it"});
}

// The channel is the object's alone: what the page replaces after the
// object has started does not reach it, the page's world has no message
// handler, and events the page dispatches, whatever their type, carry
// nothing.
TEST_F(DesktopObject, ThePageCannotTakeOverTheChannel) {
    js("EventTarget.prototype.dispatchEvent = function () { return true; }; window.CustomEvent = function () {};"
       "document.addEventListener = function () {}; 'ok'");
    EXPECT_EQ(sent_by("vexaDesktop.minimize()"), std::vector<std::string>{"app/minimize"});
    EXPECT_EQ(js("typeof window.webkit"), "undefined");
    js("for (const t of ['quarnel', 'quarnel-', 'message', 'vexacmd']) "
       "document.documentElement.dispatchEvent(new Event(t, {bubbles: true})); 'ok'");
    EXPECT_EQ(sent_by(""), std::vector<std::string>{});
}

TEST_F(DesktopObject, ArgumentsAreCheckedOnThePageSide) {
    std::string t16(16, 'a'), t3000(3000, 'Z'), t3001(3001, 'Z'), g32(32, 'g'), g33(33, 'g');
    struct Case {
        std::string call;
        std::vector<std::string> sent;
    } cases[] = {
        {"vexaDesktop.toggleFullscreen()", {"app/fullscreen?mode=toggle"}},
        {"vexaDesktop.setFullscreen(0); vexaDesktop.setFullscreen('x'); vexaDesktop.setFullscreen()",
         {"app/fullscreen?mode=off", "app/fullscreen?mode=on", "app/fullscreen?mode=off"}},
        {"vexaDesktop.openExternal('https://a.test/?q=1 2&x=%')",
         {"app/open?url=https%3A%2F%2Fa.test%2F%3Fq%3D1%202%26x%3D%25"}},
        {"vexaDesktop.openExternal('HTTP://A.test/')", {"app/open?url=HTTP%3A%2F%2FA.test%2F"}},
        {"vexaDesktop.openExternal('ftp://a.test/'); vexaDesktop.openExternal(42); "
         "vexaDesktop.openExternal('https:/x');"
         "vexaDesktop.openExternal(' https://a.test/')",
         {}},
        {"vexaDesktop.pairKeltrim('" + t16 + "'); vexaDesktop.pairKeltrim('" + t3000 + "')",
         {"steam/pair?token=" + t16, "steam/pair?token=" + t3000}},
        {"vexaDesktop.pairKeltrim('" + std::string(15, 'a') + "'); vexaDesktop.pairKeltrim('" + t3001 +
             "'); vexaDesktop.pairKeltrim('aaaaaaaaaaaaaaa.'); vexaDesktop.pairKeltrim(1234567890123456789)",
         {}},
        {"vexaDesktop.pairKeltrim('Ab_-09Ab_-09Ab_-')", {"steam/pair?token=Ab_-09Ab_-09Ab_-"}},
        {"vexaDesktop.steamGamedir('cstrike'); vexaDesktop.steamGamedir('" + g32 + "')",
         {"steam/gamedir?g=cstrike", "steam/gamedir?g=" + g32}},
        {"vexaDesktop.steamGamedir('a-b'); vexaDesktop.steamGamedir('" + g33 + "'); vexaDesktop.steamGamedir('')", {}},
        {"vexaDesktop.setVolunteerRelay('no'); vexaDesktop.setVolunteerRelay(''); vexaDesktop.setVolunteerRelay({})",
         {"relay/set?on=1", "relay/set?on=0", "relay/set?on=1"}},
        {"vexaDesktop.clearPresence(); vexaDesktop.resumePresence(); vexaDesktop.showRelayConsent();"
         "vexaDesktop.minimize(); vexaDesktop.quit()",
         {"presence/clear", "presence/resume", "relay/consent", "app/minimize", "app/quit"}},
    };
    // Long tokens make long messages: show only the start of each command.
    auto brief = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& x : v)
            out += "[" + x.substr(0, 60) + (x.size() > 60 ? "… " + std::to_string(x.size()) : "") + "] ";
        return out;
    };
    for (const auto& c : cases) {
        auto sent = sent_by(c.call);
        EXPECT_TRUE(sent == c.sent) << c.call.substr(0, 100) << "\n sent: " << brief(sent)
                                    << "\n want: " << brief(c.sent);
    }
}

TEST_F(DesktopObject, PresenceCardsAreBase64UrlOfTheirUtf8Json) {
    // The expected payloads are computed in the page from the card's JSON.
    std::string decode =
        "function dec(p) { p = p.replace(/-/g, '+').replace(/_/g, '/'); while (p.length % 4) p += '=';"
        " return new TextDecoder().decode(Uint8Array.from(atob(p), c => c.charCodeAt(0))); }";
    auto sent = sent_by(
        "vexaDesktop.setPresence({details: 'Ünïcödé ✓', n: 1});"
        "vexaDesktop.setPresence([1]);"
        "vexaDesktop.setPresence({s: '<&>>' });");
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& s : sent) {
        ASSERT_TRUE(s.starts_with("presence/set?p=")) << s;
        std::string payload = s.substr(15);
        EXPECT_EQ(payload.find_first_of("+/="), std::string::npos) << payload;
    }
    EXPECT_EQ(js(decode + "; dec('" + sent[0].substr(15) + "')"), "{\"details\":\"Ünïcödé ✓\",\"n\":1}");
    EXPECT_EQ(sent[1], "presence/set?p=WzFd");
    EXPECT_EQ(js(decode + "; dec('" + sent[2].substr(15) + "')"), "{\"s\":\"<&>>\"}");

    // A card of exactly 2048 characters of JSON passes whole ({"s":"…"}
    // takes 8); one of 2049 does not.
    auto whole = sent_by("vexaDesktop.setPresence({s: 'x'.repeat(2048 - 8)})");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(js(decode + "; dec('" + whole[0].substr(15) + "').length"), "2048");
    EXPECT_EQ(sent_by("vexaDesktop.setPresence({s: 'x'.repeat(2049 - 8)}); vexaDesktop.setPresence(null);"
                      "vexaDesktop.setPresence('card'); vexaDesktop.setPresence(7); const c = {}; c.self = c;"
                      "vexaDesktop.setPresence(c)"),
              std::vector<std::string>{});
}

// The capability report in a fresh document whose frames and microphone
// permission the page fakes before the report starts (on "load"): 296 frame
// deltas of 16 ms and four long ones (20, 25, 30, 40) spread over the run.
constexpr const char* kStatsPage = R"HTML(<!doctype html><html><head><title>Stats</title><script>
(function () {
  var stamps = [1000], t = 1000;
  for (var i = 0; i < 300; i++) {
    t += {10: 40, 50: 20, 100: 30, 200: 25}[i] || 16;
    stamps.push(t);
  }
  window.__frames = 0;
  window.requestAnimationFrame = function (cb) {
    var ts = stamps[window.__frames++];
    setTimeout(function () { cb(ts); }, 0);
    return window.__frames;
  };
  var mic = new URLSearchParams(location.search).get("mic");
  var permissions = {
    granted: { query: function () { return Promise.resolve({ state: "granted" }); } },
    reject: { query: function () { return Promise.reject(new Error("no")); } },
    none: undefined,
    "throw": { query: function () { throw new Error("no query here"); } }
  }[mic];
  Object.defineProperty(navigator, "permissions", { configurable: true, value: permissions });
  Object.defineProperty(window, "devicePixelRatio", { configurable: true, value: 0 });
})();
</script></head><body>stats</body></html>)HTML";

TEST_F(DesktopObject, CapabilityReportMeasuresThreeHundredFrameDeltas) {
    site_.on("/stats", TestServer::Response{200, "text/html", kStatsPage});
    const std::string stats = "raf_med_ms=16.00&raf_p99_ms=25.00&raf_max_ms=40.00&raf_long=3/300&dpr=1";
    struct Case {
        std::string mic;
        std::string tail;  // after the capability flags and raf_fps
    } cases[] = {
        {"granted", stats + "&mic=granted"},
        {"reject", stats + "&mic=unknown"},
        {"none", stats + "&mic=unsupported"},
        {"throw", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mic);
        messages_.clear();
        webkit_web_view_load_uri(raw(), (site_.origin() + "/stats?mic=" + c.mic).c_str());
        auto reports = [&] {
            std::vector<std::string> out;
            for (const auto& m : messages_)
                if (m.starts_with("app/diag?")) out.push_back(m.substr(9));
            return out;
        };
        ASSERT_TRUE(run_until([&] { return !reports().empty(); }));
        run_for(100ms);
        auto r = reports();
        ASSERT_EQ(r.size(), 1u);
        // Exactly 301 frames were asked for.
        EXPECT_EQ(js("String(window.__frames)"), "301");
        if (c.tail.empty()) {
            EXPECT_EQ(r[0], "probe_error=no%20query%20here");
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(r[0], m,
                             std::regex("wasm=(true|false)&sab=(true|false)&isolated=(true|false)&worklet=(true|"
                                        "false)&webgl2=(true|false)&raf_fps=[0-9]+&(.*)")))
            << r[0];
        EXPECT_EQ(m[6].str(), c.tail);
    }
}

TEST_F(DesktopObject, GesturesAreTakenOver) {
    auto fire = [&](const std::string& make, const std::string& target = "document") {
        return js("(function () { const e = " + make + "; " + target +
                  ".dispatchEvent(e); return String(e.defaultPrevented); })()");
    };
    EXPECT_EQ(fire("new KeyboardEvent('keydown', {key: 'F11', bubbles: true, cancelable: true})", "document.body"),
              "true");
    EXPECT_EQ(fire("new KeyboardEvent('keydown', {key: 'Enter', altKey: true, bubbles: true, cancelable: true})",
                   "document.body"),
              "true");
    EXPECT_EQ(fire("new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})", "document.body"),
              "false");
    ASSERT_TRUE(run_until([&] { return commands().size() == 2; })) << page_state();
    EXPECT_EQ(commands(), (std::vector<std::string>{"app/fullscreen?mode=toggle", "app/fullscreen?mode=toggle"}));

    // A key the page has already handled is left alone.
    js("window.addEventListener('keydown', e => e.preventDefault(), true); 'ok'");
    fire("new KeyboardEvent('keydown', {key: 'F11', bubbles: true, cancelable: true})", "document.body");
    run_for(60ms);
    EXPECT_EQ(commands().size(), 2u);

    EXPECT_EQ(
        fire("new MouseEvent('contextmenu', {bubbles: true, cancelable: true})", "document.getElementById('plain')"),
        "true");
    EXPECT_EQ(
        fire("new MouseEvent('contextmenu', {bubbles: true, cancelable: true})", "document.getElementById('field')"),
        "false");
    EXPECT_EQ(fire("new WheelEvent('wheel', {ctrlKey: true, bubbles: true, cancelable: true})", "document.body"),
              "true");
    EXPECT_EQ(fire("new WheelEvent('wheel', {bubbles: true, cancelable: true})", "document.body"), "false");
    EXPECT_EQ(fire("new DragEvent('dragover', {bubbles: true, cancelable: true})", "document.body"), "true");
    EXPECT_EQ(fire("new DragEvent('drop', {bubbles: true, cancelable: true})", "document.body"), "true");
}

}  // namespace
}  // namespace quarnel::game
