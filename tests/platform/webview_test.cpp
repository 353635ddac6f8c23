// Web views in our windows: the embedded-page scheme and its policy, the
// initialisation script, the hooks, script evaluation, downloads and the
// settings that have an effect the page or the server can see.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/webkit_harness.h"
#include "platform/webview.h"
#include "support/app_fixture.h"

extern const unsigned char test_page_probe_html[];
extern const std::size_t test_page_probe_html_size;
extern const std::size_t test_page_probe_html_raw_size;
extern const unsigned char test_page_probe_js[];
extern const std::size_t test_page_probe_js_size;
extern const std::size_t test_page_probe_js_raw_size;

namespace quarnel::platform {

void PrintTo(Frame frame, std::ostream* os) {
    *os << (frame == Frame::Main ? "Main" : frame == Frame::Sub ? "Sub" : "Unknown");
}

namespace {

using namespace std::chrono_literals;
using quarnel::testing::eval;
using quarnel::testing::run_for;
using quarnel::testing::run_until;
using quarnel::testing::TestServer;

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>first</title></head>
<body><p id="marker">remote</p><a id="blank" target="_blank" href="/blank">blank</a></body></html>)";

platform::AppInfo info_with_test_pages() {
    platform::AppInfo info = config::context().app_info();
    info.assets = {
        {"/probe.html", "text/html", {test_page_probe_html, test_page_probe_html_size}, test_page_probe_html_raw_size},
        {"/probe.js", "text/javascript", {test_page_probe_js, test_page_probe_js_size}, test_page_probe_js_raw_size},
    };
    return info;
}

class WebViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(quarnel::testing::init_gui()) << "these tests need a display"; }

    void SetUp() override {
        app_ = quarnel::testing::make_app(info_with_test_pages());
        server_.on("/page", TestServer::Response{200, "text/html", kPage});
        server_.on("/second", TestServer::Response{200, "text/html", kPage});
        server_.on("/ping", TestServer::Response{200, "text/plain", "pong"});
    }

    void TearDown() override {
        for (const char* label : {"a", "b"})
            if (Window* w = app_->window(label)) gtk_widget_destroy(GTK_WIDGET(w->gtk()));
    }

    Window* open(WebViewOptions view, std::string label = "a", bool visible = true) {
        WindowOptions w;
        w.label = label;
        w.title = "test";
        w.width = 400;
        w.height = 300;
        w.visible = visible;
        auto created = create_webview_window(*app_, w, std::move(view));
        if (!created) throw std::runtime_error(created.error());
        return *created;
    }

    static WebKitWebView* raw(Window* w) { return w->webview()->raw(); }

    static bool loaded(Window* w, std::chrono::milliseconds timeout = 20s) {
        return run_until([&] { return !webkit_web_view_is_loading(raw(w)) && webkit_web_view_get_uri(raw(w)); },
                         timeout);
    }

    // Runs window.probe(url) in the page and waits for its outcome.
    static std::string probe(Window* w, const std::string& url) {
        eval(raw(w), "probe(" + nlohmann::json(url).dump() + "); 0");
        std::string result;
        run_until([&] {
            result = eval(raw(w), "String(window.probeResult)");
            return result != "undefined";
        });
        return result;
    }

    std::unique_ptr<App> app_;
    TestServer server_;
};

TEST_F(WebViewTest, EmbeddedPagesAreServedDecodedUnderTheirPolicy) {
    TestServer unlisted("127.0.0.2");  // loopback, but not in the policy
    unlisted.on("/ping", TestServer::Response{200, "text/plain", "pong"});

    WebViewOptions v;
    v.asset = "/probe.html";
    v.init_script = "window.__INIT = 'cfg';";
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    EXPECT_EQ(w->webview()->url(), "app://localhost/probe.html");

    // Decoded, and read as UTF-8.
    EXPECT_EQ(eval(raw(w), "document.getElementById('marker').textContent"), "embedded \u2713");
    // The policy came with the page: no inline script ran, the external one
    // did (and saw the initialisation script's work), frames are refused.
    EXPECT_EQ(eval(raw(w), "String(window.inlineRan)"), "undefined");
    EXPECT_EQ(eval(raw(w), "window.sawInit"), "cfg");
    EXPECT_TRUE(run_until([&] {
        return eval(raw(w), "window.violations.join(' ')").find("app://localhost/frame.html") != std::string::npos;
    }));

    EXPECT_EQ(probe(w, server_.origin() + "/ping"), "ok 200");
    ASSERT_EQ(server_.count("GET", "/ping"), 1u);
    EXPECT_EQ(server_.requests().back().origin, "app://localhost");

    EXPECT_EQ(probe(w, unlisted.origin() + "/ping"), "refused");
    EXPECT_TRUE(unlisted.requests().empty());
    EXPECT_NE(eval(raw(w), "window.violations.join(' ')").find(unlisted.origin()), std::string::npos);

    // An asset that does not exist fails to load.
    EXPECT_EQ(probe(w, "app://localhost/missing.js"), "refused");
}

TEST_F(WebViewTest, InitScriptRunsBeforePageScriptsInTheTopFrameOnly) {
    server_.on("/framed", TestServer::Response{200, "text/html",
                                               "<!doctype html><script>window.sawInit = 'init:' + window.__INIT;"
                                               "</script><iframe src='/frame'></iframe>"});
    server_.on("/frame", TestServer::Response{200, "text/html",
                                              "<!doctype html><script>parent.frameSawInit = 'init:' + "
                                              "window.__INIT;</script>"});
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/framed");
    v.init_script = "window.__INIT = 'cfg';";
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    ASSERT_TRUE(run_until([&] { return eval(raw(w), "String(window.frameSawInit)") != "undefined"; }));
    EXPECT_EQ(eval(raw(w), "window.sawInit"), "init:cfg");
    EXPECT_EQ(eval(raw(w), "window.frameSawInit"), "init:undefined");
}

TEST_F(WebViewTest, NavigationHookDecidesEveryNavigationAndRefusalsKeepThePage) {
    TestServer other("127.0.0.2");
    other.on("/", TestServer::Response{200, "text/html", kPage});
    std::vector<std::string> seen;
    std::vector<std::pair<PageLoad, std::string>> loads;
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.on_navigation = [&](const Url& url) {
        seen.push_back(url.to_string());
        // "nowhere" is allowed but nothing can load it.
        bool allow = (url.scheme() == "http" && url.host() == "127.0.0.1") || url.scheme() == "nowhere";
        return allow ? NavigationDecision::Allow : NavigationDecision::Refuse;
    };
    v.on_page_load = [&](PageLoad kind, const std::string& url) { loads.emplace_back(kind, url); };
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    const std::string first = server_.origin() + "/page";
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_EQ(loads[0], std::make_pair(PageLoad::Started, first));
    EXPECT_EQ(loads[1], std::make_pair(PageLoad::Committed, first));
    EXPECT_EQ(loads[2], std::make_pair(PageLoad::Finished, first));

    struct Case {
        std::string script;
        std::string url;
    } stays[] = {
        {"location.href = 'vexacmd://boot/quit?x=1'", "vexacmd://boot/quit?x=1"},
        {"var f = document.createElement('iframe'); f.src = 'vexacmd://app/diag'; document.body.appendChild(f)",
         "vexacmd://app/diag"},
        {"location.href = '" + other.origin() + "/'", other.origin() + "/"},
        {"location.href = 'ftp://127.0.0.1/x'", "ftp://127.0.0.1/x"},
    };
    for (const auto& c : stays) {
        seen.clear();
        eval(raw(w), c.script + "; 0");
        ASSERT_TRUE(run_until([&] { return !seen.empty(); })) << c.url;
        EXPECT_EQ(seen.front(), c.url);
        run_for(150ms);  // room for an error page to show up
        EXPECT_EQ(w->webview()->url(), first) << c.url;
        EXPECT_EQ(eval(raw(w), "document.getElementById('marker').textContent"), "remote") << c.url;
    }
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(loads.size(), 3u);  // a refused navigation starts no load

    // Allowed, but nothing can load it: the load fails, the page stays, and
    // no error page replaces it.
    eval(raw(w), "location.href = 'nowhere://x'; 0");
    ASSERT_TRUE(run_until([&] { return loads.size() == 5; }));
    run_for(150ms);
    EXPECT_EQ(w->webview()->url(), first);
    EXPECT_EQ(eval(raw(w), "document.getElementById('marker').textContent"), "remote");

    ASSERT_TRUE(w->webview()->navigate(*Url::parse(server_.origin() + "/second")));
    ASSERT_TRUE(run_until([&] { return loads.size() == 8; }));
    EXPECT_EQ(loads[5], std::make_pair(PageLoad::Started, server_.origin() + "/second"));
    EXPECT_EQ(loads[6], std::make_pair(PageLoad::Committed, server_.origin() + "/second"));
    EXPECT_EQ(loads[7], std::make_pair(PageLoad::Finished, server_.origin() + "/second"));
    EXPECT_EQ(w->webview()->url(), server_.origin() + "/second");
}

TEST_F(WebViewTest, NewWindowsAreRefusedAndTheHookGetsTheirUrl) {
    std::vector<std::string> opened;
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.on_new_window = [&](const Url& url) { opened.push_back(url.to_string()); };
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));

    eval(raw(w), "window.open('" + server_.origin() + "/popup'); 0");
    eval(raw(w), "window.open('vexacmd://app/open?url=x'); 0");
    eval(raw(w), "document.getElementById('blank').click(); 0");
    ASSERT_TRUE(run_until([&] { return opened.size() == 3; }));
    EXPECT_EQ(opened[0], server_.origin() + "/popup");
    EXPECT_EQ(opened[1], "vexacmd://app/open?url=x");
    EXPECT_EQ(opened[2], server_.origin() + "/blank");
    run_for(150ms);
    EXPECT_EQ(server_.count("GET", "/popup") + server_.count("GET", "/blank"), 0u);
    EXPECT_EQ(w->webview()->url(), server_.origin() + "/page");
    // No window of its own either; GTK's popups (the tooltip window it makes
    // once the pointer is over a focused window) are not windows.
    GList* all = gtk_window_list_toplevels();
    std::size_t windows = 0;
    for (GList* l = all; l; l = l->next)
        if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) ++windows;
    g_list_free(all);
    EXPECT_EQ(windows, 1u);
}

// What the view knows of a navigation's frame at the policy, page by page,
// against the real WebKit: each page sets up its frames and then its top
// document navigates itself to cmd://top. "cmd" is a scheme frames may not
// load, 127.0.0.2 a host off the site, which frames may load. The hook sees
// every navigation left to the frame in order, as (URL, frame); a frame's
// navigation to "cmd" never reaches it, since the page's policy refuses it
// first.
TEST_F(WebViewTest, FramesAreKnownAtTheNavigationPolicy) {
    TestServer other("127.0.0.2");
    const std::string off = other.origin();
    auto html = [](const std::string& script) {
        return "<!doctype html><html><head><title>case</title></head><body><script>" + script +
               "</script></body></html>";
    };
    // Frames report to the top once they have tried what they try.
    other.on("/frame", TestServer::Response{200, "text/html",
                                            html("location.href = 'cmd://frame-self'; const f = "
                                                 "document.createElement('iframe'); f.src = 'cmd://nested';"
                                                 "document.body.appendChild(f); setTimeout(() => "
                                                 "parent.postMessage('tried', '*'), 300);")});
    other.on("/page", TestServer::Response{200, "text/html", kPage});
    server_.on("/redirect", TestServer::Response{302, "text/plain", "", false, 0ms, "cmd://redirected"});
    const std::string then_top =
        "window.addEventListener('message', () => { location.href = 'cmd://top'; });"
        "setTimeout(() => postMessage('go', '*'), 300);";
    using F = Frame;
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::pair<std::string, F>> seen;
    } cases[] = {
        {"no frames", "location.href = 'cmd://top';", {{"cmd://top", F::Main}}},
        {"frames that never load: of a refused scheme, in a closed shadow root, an empty one",
         "for (const where of [document.body, document.body.attachShadow({mode: 'closed'})]) {"
         "  const f = document.createElement('iframe'); f.src = 'cmd://child'; where.appendChild(f); }"
         "document.body.appendChild(document.createElement('iframe'));" +
             then_top,
         {{"cmd://top", F::Main}}},
        {"a frame off the site, and the frames below it",
         "const f = document.createElement('iframe'); f.src = '" + off +
             "/frame'; document.body.appendChild(f);"
             "window.addEventListener('message', () => { location.href = 'cmd://top'; });",
         {{off + "/frame", F::Unknown},
          {off + "/frame", F::Sub},
          {"cmd://nested", F::Unknown},
          {"cmd://top", F::Unknown}}},
        {"a srcdoc frame",
         "const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';"
         "document.body.appendChild(f);" +
             then_top,
         {{"cmd://top", F::Unknown}}},
        {"a redirect", "location.href = '/redirect';", {{"cmd://redirected", F::Unknown}}},
        {"a page off the site, without frames", "location.href = '" + off + "/page';", {{off + "/page", F::Main}}},
        // Not known with a frame there: decided at its response.
        {"a page off the site, with an empty frame",
         "document.body.appendChild(document.createElement('iframe')); location.href = '" + off + "/page';",
         {{off + "/page", F::Unknown}, {off + "/page", F::Main}}},
    };
    std::vector<std::pair<std::string, F>> seen;
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.frame_schemes = std::vector<std::string>{"http", "about", "data"};
    v.on_navigation = [&](const Url& url) {
        if (url.scheme() == "cmd" || url.host() == "127.0.0.2") return NavigationDecision::ByFrame;
        return NavigationDecision::Allow;
    };
    v.on_framed_navigation = [&](const Url& url, Frame frame, const std::optional<std::string>&) {
        seen.emplace_back(url.to_string(), frame);
        if (url.scheme() == "cmd") return FrameDecision::Refuse;
        if (frame == Frame::Unknown) return FrameDecision::AtResponse;
        return frame == Frame::Sub ? FrameDecision::Load : FrameDecision::Refuse;
    };
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/case" + std::to_string(++n);
        server_.on(path, TestServer::Response{200, "text/html", html(c.script)});
        seen.clear();
        webkit_web_view_load_uri(raw(w), (server_.origin() + path).c_str());
        EXPECT_TRUE(run_until([&] { return seen.size() >= c.seen.size(); })) << seen.size();
        run_for(300ms);  // room for what should not come
        EXPECT_EQ(seen, c.seen);
    }
    // The top document's way off the site, without frames, was refused
    // before it went out; with one it went out and was refused at its
    // response.
    EXPECT_EQ(other.count("GET", "/page"), 1u);
}

// With frames around (one of the page's origin, one of another), what the
// top document starts itself is still known at the policy: the user's click
// on its link and the submit of its POST form, and with the Navigation API
// its script's navigations too. A frame's own doing is not, even with the
// URL the top's link has: a navigation of the top that the frame makes
// after the user's click in it, a frame following a link the top aimed at
// it, and a frame going where the top's link pointed after the page
// cancelled the click. The hook sees (URL, frame) for each navigation off
// the site: the top's are refused, a frame's load in the frame.
TEST_F(WebViewTest, TheTopDocumentsOwnNavigationsAreKnownWithFramesAround) {
    TestServer off("127.0.0.2");    // the host off the site
    TestServer other("127.0.0.3");  // the frame of another origin
    const std::string to = off.origin();
    for (const char* path : {"/link", "/form", "/script", "/submit", "/crossed", "/aimed", "/cancelled"})
        off.on(path, TestServer::Response{200, "text/html", "<!doctype html><p>off</p>"});
    const std::string frame =
        "<!doctype html><body style='margin:0'><div id=pad style='width:180px;height:120px'></div><script>"
        "let go = null; document.getElementById('pad').onclick = () => go && go();"
        "window.addEventListener('message', (e) => { go = new Function(e.data); parent.postMessage('armed', '*'); "
        "});</script></body>";
    server_.on("/inner", TestServer::Response{200, "text/html", frame});
    other.on("/inner", TestServer::Response{200, "text/html", frame});
    server_.on(
        "/framed",
        TestServer::Response{
            200, "text/html",
            "<!doctype html><html><head><title>framed</title></head><body style='margin:0'>"
            "<a id=link href='" +
                to +
                "/link' style='position:absolute;left:0;top:0;width:150px;height:40px'>link</a>"
                "<a id=aimed href='" +
                to +
                "/aimed' target=same style='position:absolute;left:0;top:100px'>aimed</a>"
                "<a id=cancelled href='" +
                to +
                "/cancelled' style='position:absolute;left:0;top:150px;width:150px;"
                "height:40px'>cancelled</a>"
                "<form id=post method=post action='" +
                to +
                "/form'><input type=hidden name=secret value=formdata><input type=hidden name=action value=x><input "
                "type=hidden name=method value=get>"
                "<button style='position:absolute;left:0;top:50px;width:150px;height:40px'>send</button></form>"
                "<form id=script method=post action='" +
                to +
                "/submit'></form>"
                "<iframe name=same src='/inner' style='position:absolute;left:200px;top:0;width:180px;height:120px;"
                "border:0'></iframe>"
                "<iframe name=other src='" +
                other.origin() +
                "/inner' style='position:absolute;left:200px;top:150px;"
                "width:180px;height:120px;border:0'></iframe><script>"
                "window.loadedFrames = 0; for (const f of document.querySelectorAll('iframe')) f.onload = () => "
                "++window.loadedFrames;"
                "window.addEventListener('message', (e) => { if (e.data === 'armed') window.armed = true; });"
                "document.getElementById('cancelled').onclick = (e) => { e.preventDefault();"
                "  frames.other.location.href = '" +
                to +
                "/cancelled'; };"
                "</script></body></html>"});
    // Arms the frame of another origin with a script that its next click runs.
    auto arm = [&](Window* w, const std::string& code) {
        eval(raw(w), "window.armed = false; frames.other.postMessage(" + nlohmann::json(code).dump() + ", '*'); 0");
        return run_until([&] { return eval(raw(w), "String(window.armed)") == "true"; });
    };
    using F = Frame;
    using Seen = std::vector<std::pair<std::string, F>>;
    struct Case {
        const char* name;
        std::function<void(Window*)> act;
        Seen with_api, without;
    } cases[] = {
        {"the user's click on the link",
         [&](Window* w) { quarnel::testing::click(raw(w), 1, 50, 20); },
         {{to + "/link", F::Main}},
         {{to + "/link", F::Main}}},
        {"the user's submit of the POST form",
         [&](Window* w) { quarnel::testing::click(raw(w), 1, 50, 70); },
         {{to + "/form", F::Main}},
         {{to + "/form", F::Main}}},
        {"the script's click on the link",
         [&](Window* w) { eval(raw(w), "document.getElementById('link').click(); 0"); },
         {{to + "/link", F::Main}},
         {{to + "/link", F::Main}}},
        {"the script's location change",
         [&](Window* w) { eval(raw(w), "location.href = '" + to + "/script'; 0"); },
         {{to + "/script", F::Main}},
         {{to + "/script", F::Unknown}, {to + "/script", F::Main}}},
        {"the script's submit of a POST form",
         [&](Window* w) { eval(raw(w), "document.getElementById('script').submit(); 0"); },
         {{to + "/submit", F::Main}},
         {{to + "/submit", F::Unknown}, {to + "/submit", F::Main}}},
        {"the frame of another origin navigating the top after a click in it",
         [&](Window* w) {
             ASSERT_TRUE(arm(w, "top.location.href = '" + to + "/crossed'"));
             quarnel::testing::click(raw(w), 1, 290, 210);
         },
         {{to + "/crossed", F::Unknown}, {to + "/crossed", F::Main}},
         {{to + "/crossed", F::Unknown}, {to + "/crossed", F::Main}}},
        {"a link aimed at a frame",
         [&](Window* w) { eval(raw(w), "document.getElementById('aimed').click(); 0"); },
         {{to + "/aimed", F::Unknown}, {to + "/aimed", F::Sub}},
         {{to + "/aimed", F::Unknown}, {to + "/aimed", F::Sub}}},
        {"a frame sent where the link the page cancelled points",
         [&](Window* w) { quarnel::testing::click(raw(w), 1, 50, 170); },
         {{to + "/cancelled", F::Unknown}, {to + "/cancelled", F::Sub}},
         {{to + "/cancelled", F::Unknown}, {to + "/cancelled", F::Sub}}},
    };
    for (bool api : {true, false}) {
        Seen seen;
        WebViewOptions v;
        v.url = *Url::parse(server_.origin() + "/page");
        v.frame_schemes = std::vector<std::string>{"http", "about"};
        v.navigation_api = api;
        v.on_navigation = [&](const Url& url) {
            return url.host() == "127.0.0.2" ? NavigationDecision::ByFrame : NavigationDecision::Allow;
        };
        v.on_framed_navigation = [&](const Url& url, Frame frame, const std::optional<std::string>&) {
            seen.emplace_back(url.to_string(), frame);
            if (frame == Frame::Unknown) return FrameDecision::AtResponse;
            return frame == Frame::Sub ? FrameDecision::Load : FrameDecision::Refuse;
        };
        Window* w = open(std::move(v), api ? "a" : "b");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (api ? " (Navigation API)" : ""));
            const Seen& expected = api ? c.with_api : c.without;
            webkit_web_view_load_uri(raw(w), (server_.origin() + "/framed").c_str());
            ASSERT_TRUE(loaded(w));
            ASSERT_TRUE(run_until([&] { return eval(raw(w), "String(window.loadedFrames)") == "2"; }));
            ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(raw(w))); }));
            seen.clear();
            std::size_t requests = off.requests().size();
            c.act(w);
            EXPECT_TRUE(run_until([&] { return seen.size() >= expected.size(); })) << seen.size();
            run_for(300ms);  // room for what should not come
            EXPECT_EQ(seen, expected);
            // Decided at the policy, the request never went out (nor a
            // form's body); decided at the response, it did.
            EXPECT_EQ(off.requests().size() - requests, expected.front().second == F::Main ? 0u : 1u);
        }
        gtk_widget_destroy(GTK_WIDGET(w->gtk()));
    }
}

// The page channel: the initialisation script's texts arrive whole and in
// order; the page's own world has no message handler, and a frame, even one
// that knows the channel's event type, cannot send on it.
TEST_F(WebViewTest, PageChannelCarriesOnlyTheInitScriptsTexts) {
    std::vector<std::string> texts;
    PageChannel channel = new_page_channel();
    std::string type = "quarnel-" + channel.id;
    server_.on("/channel", TestServer::Response{
                               200, "text/html",
                               "<!doctype html><title>c</title><body><iframe srcdoc=\"<script>document.dispatchEvent("
                               "new CustomEvent('" +
                                   type +
                                   "', {detail: 'from the frame'}))</script>\"></iframe><script>"
                                   "document.dispatchEvent(new CustomEvent('quarnel-', {detail: 'guessed'}));"
                                   "</script></body>"});
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/channel");
    v.page_channel = channel;
    v.init_script = "(function () { const send = " + page_channel_sender(channel) +
                    "; window.addEventListener('load', () => setTimeout(() => { send('first');"
                    " send(42); send('x'.repeat(100000)); send('last'); }, 100)); })();";
    v.on_page_message = [&](const std::string& t) { texts.push_back(t); };
    Window* w = open(std::move(v));
    ASSERT_TRUE(run_until([&] { return !texts.empty() && texts.back() == "last"; })) << texts.size();
    run_for(100ms);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "first");
    EXPECT_EQ(texts[1], std::string(100000, 'x'));
    EXPECT_EQ(eval(raw(w), "typeof window.webkit"), "undefined");
}

// A script's window.open without a click reaches the hook when the top
// document made it and the page holds no frame; once a frame has had a
// document, such a request is dropped, from the top or the frame. With the
// user's click (the host's script counts as one) every request reaches it.
// Each page load that drops a request says so once, with the origin of
// the URL (never its query).
TEST_F(WebViewTest, ScriptWindowsReachTheHookFromTheTopDocumentAlone) {
    quarnel::testing::LogCapture log;
    std::vector<std::string> opened;
    server_.on("/framed",
               TestServer::Response{200, "text/html",
                                    "<!doctype html><title>f</title><body><iframe src=\"/inner\"></iframe><script>"
                                    "window.addEventListener('load', () => setTimeout(() => "
                                    "window.open('https://a.test:8443/framed-top?token=S3CRET'), 200));</script>"
                                    "</body>"});
    server_.on("/inner", TestServer::Response{200, "text/html",
                                              "<!doctype html><script>setTimeout(() => window.open("
                                              "'https://a.test:8443/frame'), 200)</script>"});
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.script_windows = true;
    v.on_new_window = [&](const Url& url) { opened.push_back(url.to_string()); };
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    eval(raw(w), "setTimeout(() => window.open('https://a.test/top'), 0); 0");
    ASSERT_TRUE(run_until([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0], "https://a.test/top");

    // (A timer the host's script sets counts as the click too: these come
    // from the page itself.)
    const std::string dropped =
        "[quarnel_lib::platform::webview][INFO] refused a window for https://a.test:8443: the page has frames, and "
        "the request may have come from one";
    for (std::size_t load = 1; load <= 2; ++load) {
        webkit_web_view_load_uri(raw(w), (server_.origin() + "/framed").c_str());
        ASSERT_TRUE(loaded(w));
        run_for(800ms);
        EXPECT_EQ(log.lines(), std::vector<std::string>(load, dropped)) << log.text();
    }
    eval(raw(w), "window.open('https://a.test/clicked'); 0");
    ASSERT_TRUE(run_until([&] { return opened.size() == 2; }));
    run_for(100ms);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://a.test/top", "https://a.test/clicked"}));
}

// What our own world reads of each top document once it is committed: its
// origin, opaque for a top-level about:blank whoever went there, and its
// referrer, which tells whose document went there; a failed load's error
// page has the failed URL and an opaque origin.
TEST_F(WebViewTest, TopDocumentsAreReadOnceCommitted) {
    TestServer other("127.0.0.3");
    other.on("/inner", TestServer::Response{200, "text/html",
                                            "<!doctype html><body style='margin:0'><div id=pad "
                                            "style='width:180px;height:120px'></div><script>"
                                            "document.getElementById('pad').onclick = () => top.location.href = "
                                            "'about:blank';</script></body>"});
    server_.on("/framed", TestServer::Response{200, "text/html",
                                               "<!doctype html><body style='margin:0'><iframe src='" + other.origin() +
                                                   "/inner' style='position:absolute;left:0;top:0;width:180px;"
                                                   "height:120px;border:0' onload='window.ready = true'></iframe>"});
    server_.on("/named",
               TestServer::Response{200, "text/html", "<!doctype html><img name=referrer><form name=referrer></form>"});
    std::vector<TopDocument> docs;
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.on_top_document = [&](const TopDocument& d) { docs.push_back(d); };
    Window* w = open(std::move(v));
    ASSERT_TRUE(run_until([&] { return docs.size() == 1; }));
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(raw(w))); }));
    const std::string site = server_.origin();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(quarnel::testing::closed_port()) + "/x";
    auto script = [&](std::string text) { return [&w, text] { eval(raw(w), text + "; 0"); }; };
    // Each case starts from a page of the site, once its document was read.
    struct Case {
        const char* name;
        std::string from;
        std::function<void()> act;
        TopDocument expected;
    } cases[] = {
        {"the page's own about:blank",
         "/page",
         script("location.href = 'about:blank'"),
         {"about:blank", "null", site + "/"}},
        {"the frame of another origin's about:blank",
         "/framed",
         [&] {
             ASSERT_TRUE(run_until([&] { return eval(raw(w), "String(window.ready)") == "true"; }));
             quarnel::testing::click(raw(w), 1, 90, 60);
         },
         {"about:blank", "null", other.origin() + "/"}},
        {"the page's own blob:",
         "/page",
         script("location.href = URL.createObjectURL(new Blob(['b'], {type: 'text/html'}))"),
         {"blob:" + site + "/", site, site + "/page"}},
        {"a failed load's error page",
         "/page",
         [&] { webkit_web_view_load_uri(raw(w), unreachable.c_str()); },
         {unreachable, "null", ""}},
        // The page's elements named "referrer" do not hide the document's.
        {"a page that names an element referrer",
         "/page",
         script("location.href = '/named'"),
         {site + "/named", site, site + "/page"}},
    };
    EXPECT_EQ(docs[0].url, site + "/page");
    EXPECT_EQ(docs[0].origin, site);
    EXPECT_EQ(docs[0].referrer, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        docs.clear();
        webkit_web_view_load_uri(raw(w), (site + c.from).c_str());
        ASSERT_TRUE(run_until([&] { return docs.size() == 1; }));
        ASSERT_TRUE(loaded(w));
        docs.clear();
        c.act();
        ASSERT_TRUE(run_until([&] { return !docs.empty(); }));
        run_for(200ms);
        ASSERT_EQ(docs.size(), 1u);
        // A blob: URL ends in an id of its own.
        EXPECT_EQ(docs[0].url.substr(0, c.expected.url.size()), c.expected.url);
        EXPECT_EQ(docs[0].origin, c.expected.origin);
        EXPECT_EQ(docs[0].referrer, c.expected.referrer);
    }
}

TEST_F(WebViewTest, TitleChangesAndScriptErrorsReachTheHost) {
    std::vector<std::string> titles;
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.on_title_changed = [&](const std::string& t) { titles.push_back(t); };
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    ASSERT_TRUE(run_until([&] { return !titles.empty() && titles.back() == "first"; }));

    eval(raw(w), "document.title = 'vexacmd:app/minimize'; setTimeout(function () { document.title = ''; }, 0); 0");
    ASSERT_TRUE(run_until([&] { return titles.back().empty(); }));
    EXPECT_EQ(titles[titles.size() - 2], "vexacmd:app/minimize");

    std::optional<std::expected<void, std::string>> bad, good;
    ASSERT_TRUE(w->webview()->evaluate_script("throw new Error('boom')", [&](auto r) { bad = r; }));
    ASSERT_TRUE(w->webview()->evaluate_script("document.title = 'ok'", [&](auto r) { good = r; }));
    ASSERT_TRUE(run_until([&] { return bad && good; }));
    ASSERT_FALSE(*bad);
    EXPECT_NE(bad->error().find("boom"), std::string::npos) << bad->error();
    EXPECT_TRUE(*good);
}

TEST_F(WebViewTest, UserAgentReachesThePageAndTheServer) {
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.user_agent = "Mozilla/5.0 Test QuarnelDesktop/1.41.1+4";
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    EXPECT_EQ(eval(raw(w), "navigator.userAgent"), "Mozilla/5.0 Test QuarnelDesktop/1.41.1+4");
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().front().user_agent, "Mozilla/5.0 Test QuarnelDesktop/1.41.1+4");
}

TEST_F(WebViewTest, ClipboardAccessFollowsTheSetting) {
    // A script of the page as it loads acts without a user gesture: only the
    // setting lets it use the clipboard.
    server_.on("/copy", TestServer::Response{200, "text/html",
                                             "<!doctype html><input id=i value=x><script>"
                                             "document.getElementById('i').select();"
                                             "window.copied = String(document.execCommand('copy'));</script>"});
    for (bool on : {true, false}) {
        WebViewOptions v;
        v.url = *Url::parse(server_.origin() + "/copy");
        v.clipboard = on;
        Window* w = open(std::move(v), on ? "a" : "b");
        ASSERT_TRUE(loaded(w));
        EXPECT_EQ(eval(raw(w), "window.copied"), on ? "true" : "false");
    }
}

TEST_F(WebViewTest, HiddenWindowLoadsItsPageWithoutShowing) {
    bool finished = false;
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    v.on_page_load = [&](PageLoad kind, const std::string&) { finished |= kind == PageLoad::Finished; };
    Window* w = open(std::move(v), "a", false);
    ASSERT_TRUE(run_until([&] { return finished; }));
    EXPECT_FALSE(w->is_visible());
    w->show();
    EXPECT_TRUE(w->is_visible());
}

TEST_F(WebViewTest, ZoomHotkeysFollowTheSetting) {
    for (bool on : {true, false}) {
        WebViewOptions v;
        v.url = *Url::parse(server_.origin() + "/page");
        v.zoom_hotkeys = on;
        Window* w = open(std::move(v), on ? "a" : "b");
        ASSERT_TRUE(loaded(w));
        quarnel::testing::press_key(raw(w), GDK_KEY_plus, GDK_CONTROL_MASK);
        run_for(50ms);
        if (on)
            EXPECT_GT(webkit_web_view_get_zoom_level(raw(w)), 1.05);
        else
            EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(raw(w)), 1.0);
    }
}

TEST_F(WebViewTest, PressInTheViewIsKeptForWindowDrags) {
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/page");
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(raw(w))); }));
    EXPECT_FALSE(w->start_dragging());
    quarnel::testing::click(raw(w), 1, 10, 10);
    EXPECT_TRUE(w->start_dragging());
}

TEST_F(WebViewTest, DownloadsGoWhereTheHookSaysAndReportTheirOutcome) {
    quarnel::testing::TempDir dir("quarnel-dl");
    struct Case {
        std::filesystem::path destination;
        bool success;
    } cases[] = {
        {dir.path() / "saved.png", true},
        {dir.path() / "missing-folder" / "saved.png", false},
    };
    for (const auto& c : cases) {
        std::vector<DownloadEvent> events;
        WebViewOptions v;
        v.url = *Url::parse(server_.origin() + "/page");
        v.on_download = [&](DownloadEvent& e) {
            events.push_back(e);
            if (e.kind == DownloadEvent::Kind::Requested) e.destination = c.destination;
        };
        Window* w = open(std::move(v));
        ASSERT_TRUE(loaded(w));
        eval(raw(w), R"(var a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob(['PNGDATA'], {type: 'image/png'}));
            a.download = 'quarnel_1.png'; document.body.appendChild(a); a.click(); 0)");
        ASSERT_TRUE(run_until([&] { return events.size() == 2; })) << c.destination;
        EXPECT_EQ(events[0].kind, DownloadEvent::Kind::Requested);
        EXPECT_EQ(events[0].destination.filename(), "quarnel_1.png");
        EXPECT_EQ(events[0].url.rfind("blob:", 0), 0u) << events[0].url;
        EXPECT_EQ(events[1].kind, DownloadEvent::Kind::Finished);
        EXPECT_EQ(events[1].success, c.success) << c.destination;
        if (c.success) {
            EXPECT_EQ(events[1].path, c.destination);
            EXPECT_EQ(quarnel::testing::read_file(c.destination), "PNGDATA");
        }
        gtk_widget_destroy(GTK_WIDGET(w->gtk()));
    }
}

TEST_F(WebViewTest, ViewJoinsTheWebProcessOfTheWindowItNames) {
    // Two sites, as the splash and the game page: ending the first view's
    // web process ends the second view's page exactly when they share it.
    auto note_end =
        +[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer flag) { *static_cast<bool*>(flag) = true; };
    for (bool shared : {true, false}) {
        WebViewOptions first;
        first.asset.emplace("/probe.html");
        Window* a = open(std::move(first));
        ASSERT_TRUE(loaded(a));
        WebViewOptions second;
        second.url = *Url::parse(server_.origin() + "/page");
        if (shared) second.share_process_with = "a";
        Window* b = open(std::move(second), "b", false);
        ASSERT_TRUE(loaded(b));

        bool a_ended = false, b_ended = false;
        g_signal_connect(raw(a), "web-process-terminated", G_CALLBACK(note_end), &a_ended);
        g_signal_connect(raw(b), "web-process-terminated", G_CALLBACK(note_end), &b_ended);
        webkit_web_view_terminate_web_process(raw(a));
        ASSERT_TRUE(run_until([&] { return a_ended; })) << shared;
        if (shared) {
            EXPECT_TRUE(run_until([&] { return b_ended; }));
        } else {
            run_for(300ms);
            EXPECT_FALSE(b_ended);
            EXPECT_EQ(eval(raw(b), "document.getElementById('marker').textContent"), "remote");
        }
        g_signal_handlers_disconnect_by_data(raw(a), &a_ended);
        g_signal_handlers_disconnect_by_data(raw(b), &b_ended);
        gtk_widget_destroy(GTK_WIDGET(a->gtk()));
        gtk_widget_destroy(GTK_WIDGET(b->gtk()));
    }
}

TEST_F(WebViewTest, ViewSharingAProcessKeepsItsOwnSettingsAndOutlivesTheOther) {
    WebViewOptions first;
    first.asset.emplace("/probe.html");
    first.user_agent = "first agent";
    first.init_script = "window.__INIT = 'first';";
    Window* a = open(std::move(first));
    ASSERT_TRUE(loaded(a));

    WebViewOptions second;
    second.url = *Url::parse(server_.origin() + "/page");
    second.user_agent = "second agent";
    second.init_script = "window.__INIT = 'second';";
    second.share_process_with = "a";
    Window* b = open(std::move(second), "b", false);
    ASSERT_TRUE(loaded(b));
    EXPECT_EQ(eval(raw(b), "navigator.userAgent + ' / ' + window.__INIT"), "second agent / second");
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().front().user_agent, "second agent");
    EXPECT_EQ(eval(raw(a), "navigator.userAgent + ' / ' + window.__INIT"), "first agent / first");

    // The first window goes (the splash at the reveal); the page of the
    // second goes on and still navigates.
    gtk_widget_destroy(GTK_WIDGET(a->gtk()));
    ASSERT_TRUE(b->webview()->navigate(*Url::parse(server_.origin() + "/second")));
    ASSERT_TRUE(run_until([&] { return server_.count("GET", "/second") == 1; }));
    ASSERT_TRUE(loaded(b));
    EXPECT_EQ(eval(raw(b), "location.pathname + ' ' + window.__INIT"), "/second second");

    // Naming a window that is gone: the view starts a process of its own.
    WebViewOptions third;
    third.url = *Url::parse(server_.origin() + "/page");
    third.share_process_with = "a";
    Window* c = open(std::move(third));
    ASSERT_TRUE(loaded(c));
    EXPECT_EQ(eval(raw(c), "document.getElementById('marker').textContent"), "remote");
}

// What a page has of shared memory: the constructor, and whether shared
// memory can go to another thread (a message port clones it as a worker's
// does). Shared WebAssembly memory, whose buffer is a SharedArrayBuffer,
// is made either way.
std::string shared_memory_seen(Window* w) {
    return eval(w->webview()->raw(),
                "(typeof SharedArrayBuffer === 'function' ? 'sab ' : 'no-sab ') + (() => {"
                "  const memory = new WebAssembly.Memory({ initial: 1, maximum: 1, shared: true });"
                "  try { new MessageChannel().port1.postMessage(memory.buffer); return 'sent '; }"
                "  catch (e) { return e.name + ' '; } })() + (crossOriginIsolated ? 'isolated' : 'not-isolated')");
}

TEST_F(WebViewTest, SharedMemoryIsInTheViewsThatAskForItAlone) {
    server_.on("/isolated", TestServer::Response{.status = 200,
                                                 .content_type = "text/html",
                                                 .body = kPage,
                                                 .headers = {{"Cross-Origin-Opener-Policy", "same-origin"},
                                                             {"Cross-Origin-Embedder-Policy", "require-corp"}}});
    // In this order: views without it before and after views with it (no
    // process started later takes it over), and views that name a view of
    // the other kind to share its process.
    struct Case {
        std::string label;
        bool shared_memory;
        std::optional<std::string> share_with;
        std::string path;
        std::string seen;
    } cases[] = {
        {"a", false, std::nullopt, "/isolated", "no-sab DataCloneError isolated"},
        {"b", true, std::nullopt, "/isolated", "sab sent isolated"},
        {"c", true, "a", "/page", "sab sent not-isolated"},
        {"d", false, "b", "/isolated", "no-sab DataCloneError isolated"},
        {"e", false, std::nullopt, "/page", "no-sab DataCloneError not-isolated"},
    };
    std::vector<Window*> opened;
    for (const auto& c : cases) {
        WebViewOptions v;
        v.url = *Url::parse(server_.origin() + c.path);
        v.shared_memory = c.shared_memory;
        v.share_process_with = c.share_with;
        Window* w = open(std::move(v), c.label);
        opened.push_back(w);
        ASSERT_TRUE(loaded(w)) << c.label;
        EXPECT_EQ(shared_memory_seen(w), c.seen) << c.label;
    }
    // The isolated page of the view with it goes to a page that is not (a
    // process of its own again); the first view's page the other way.
    ASSERT_TRUE(opened[1]->webview()->navigate(*Url::parse(server_.origin() + "/page")));
    ASSERT_TRUE(opened[0]->webview()->navigate(*Url::parse(server_.origin() + "/page")));
    ASSERT_TRUE(run_until([&] { return eval(raw(opened[1]), "location.pathname") == "/page"; }));
    ASSERT_TRUE(run_until([&] { return eval(raw(opened[0]), "location.pathname") == "/page"; }));
    EXPECT_EQ(shared_memory_seen(opened[1]), "sab sent not-isolated");
    EXPECT_EQ(shared_memory_seen(opened[0]), "no-sab DataCloneError not-isolated");
    for (std::size_t i = 2; i < opened.size(); ++i) gtk_widget_destroy(GTK_WIDGET(opened[i]->gtk()));
}

// The web processes this test program has started.
std::size_t web_processes() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto name_end = stat.rfind(')');
        if (name_end == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
        std::istringstream rest(stat.substr(name_end + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != 'Z') ++n;
    }
    return n;
}

TEST_F(WebViewTest, AStartedProcessTakesTheNextViewOfItsKind) {
    ASSERT_EQ(web_processes(), 0u);
    start_web_process(true);
    ASSERT_TRUE(run_until([] { return web_processes() == 1; }));
    start_web_process(true);  // one is waiting already
    // A view without shared memory starts one of its own.
    WebViewOptions plain;
    plain.url = *Url::parse(server_.origin() + "/page");
    Window* a = open(std::move(plain));
    ASSERT_TRUE(loaded(a));
    EXPECT_EQ(web_processes(), 2u);
    // The next view with it starts in the one started, and the one after
    // that in a process of its own.
    for (const char* label : {"b", "c"}) {
        WebViewOptions shared;
        shared.url = *Url::parse(server_.origin() + "/page");
        shared.shared_memory = true;
        Window* w = open(std::move(shared), label);
        ASSERT_TRUE(loaded(w));
        EXPECT_EQ(shared_memory_seen(w), "sab sent not-isolated") << label;
        EXPECT_EQ(web_processes(), label == std::string("b") ? 2u : 3u) << label;
        if (label == std::string("c")) gtk_widget_destroy(GTK_WIDGET(w->gtk()));
    }
}

// Asks for a capture in a window (by default the page's own) and gives
// "ok <track kinds>" or the error's name.
constexpr const char* kCaptureScript = R"JS(
window.capture = async function (constraints, display, win) {
  const devices = (win || window).navigator.mediaDevices;
  try {
    const stream = display ? await devices.getDisplayMedia(constraints) : await devices.getUserMedia(constraints);
    const kinds = stream.getTracks().map((t) => t.kind).join(",");
    stream.getTracks().forEach((t) => t.stop());
    return "ok " + kinds;
  } catch (e) {
    return e.name;
  }
};
window.query = async function (name) {
  try { return (await navigator.permissions.query({ name })).state; } catch (e) { return e.name; }
};
)JS";

class MediaCaptureTest : public WebViewTest {
protected:
    void SetUp() override {
        WebViewTest::SetUp();
        use_mock_capture_devices(true);
        std::string top = std::string("<!doctype html><script>") + kCaptureScript +
                          "window.results = {};"
                          "addEventListener('message', (e) => { results[e.data.from] = e.data.result; });"
                          "</script>";
        // A frame asks for the microphone, in its own realm and in the
        // realm of an about:blank frame it makes.
        std::string frame = std::string("<!doctype html><script>") + kCaptureScript + R"JS(
(async function () {
  const from = new URLSearchParams(location.search).get("from");
  parent.postMessage({ from, result: await capture({ audio: true }) }, "*");
  const inner = document.createElement("iframe");
  document.documentElement.appendChild(inner);
  parent.postMessage({ from: from + " inner", result: await capture({ audio: true }, false, inner.contentWindow) }, "*");
})();
</script>)JS";
        server_.on("/media", TestServer::Response{200, "text/html", top});
        server_.on("/frame", TestServer::Response{200, "text/html", frame});
        other_.on("/frame", TestServer::Response{200, "text/html", frame});
    }
    void TearDown() override {
        use_mock_capture_devices(false);
        WebViewTest::TearDown();
    }

    // Runs an expression that gives a promise and waits for its value.
    static std::string await_value(Window* w, const std::string& expression) {
        eval(raw(w), "window.__done = undefined; Promise.resolve(" + expression +
                         ").then((v) => { window.__done = String(v); }); 0");
        std::string value;
        run_until([&] {
            value = eval(raw(w), "String(window.__done)");
            return value != "undefined";
        });
        return value;
    }

    TestServer other_{"127.0.0.2"};  // another origin, for a frame
};

std::string asked(const MediaCapture& c) {
    std::string kinds;
    if (c.microphone) kinds += "microphone ";
    if (c.camera) kinds += "camera ";
    if (c.screen) kinds += "screen ";
    return kinds + (c.document ? c.document->to_string() : "(none)");
}

TEST_F(MediaCaptureTest, TheHookDecidesWhatTheTopDocumentAsksForAndFramesNeverAsk) {
    std::vector<std::string> hook_saw;
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/media?room=7");
    v.on_media_capture = [&](const MediaCapture& c) {
        hook_saw.push_back(asked(c));
        return c.microphone && !c.camera && !c.screen;
    };
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    const std::string page = server_.origin() + "/media?room=7";
    const std::string origin = server_.origin() + "/";

    struct Case {
        std::string expression;
        std::string outcome;
        std::string hook_saw;  // among what the hook was asked
    } cases[] = {
        {"capture({ audio: true })", "ok audio", "microphone " + page},
        {"capture({ video: true })", "NotAllowedError", "camera " + page},
        {"capture({ audio: true, video: true })", "NotAllowedError", "microphone camera " + page},
        {"capture({ video: true }, true)", "NotAllowedError", "screen " + page},
        {"query('microphone')", "granted", "microphone " + origin},
        {"query('camera')", "denied", "camera " + origin},
    };
    for (const auto& c : cases) {
        hook_saw.clear();
        EXPECT_EQ(await_value(w, c.expression), c.outcome) << c.expression;
        EXPECT_NE(std::ranges::find(hook_saw, c.hook_saw), hook_saw.end()) << c.expression;
    }

    // Frames of the page's origin and of another, the latter let to use the
    // microphone by the page: refused in the page, the hook never asked.
    hook_saw.clear();
    eval(raw(w), "for (const src of ['/frame?from=same', '" + other_.origin() +
                     "/frame?from=other']) {"
                     "  const f = document.createElement('iframe'); f.allow = 'microphone'; f.src = src;"
                     "  document.body.appendChild(f); } 0");
    std::string results;
    EXPECT_TRUE(run_until([&] {
        results = eval(raw(w), "JSON.stringify(Object.keys(results).sort().map((k) => k + ': ' + results[k]))");
        return std::ranges::count(results, ':') == 4;
    })) << results;
    EXPECT_EQ(results, R"(["other: NotAllowedError","other inner: NotAllowedError","same: NotAllowedError",)"
                       R"("same inner: NotAllowedError"])");
    EXPECT_TRUE(hook_saw.empty()) << hook_saw.front();
}

TEST_F(MediaCaptureTest, WithoutTheHookEverythingIsRefused) {
    WebViewOptions v;
    v.url = *Url::parse(server_.origin() + "/media");
    Window* w = open(std::move(v));
    ASSERT_TRUE(loaded(w));
    EXPECT_EQ(await_value(w, "capture({ audio: true })"), "NotAllowedError");
    EXPECT_EQ(await_value(w, "query('microphone')"), "denied");
}

}  // namespace
}  // namespace quarnel::platform
