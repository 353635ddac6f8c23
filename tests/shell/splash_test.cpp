// The real splash page in a web view, against a loopback stand-in for the
// game site: the probe and its fallback, the ready handshake, the failure
// panels, retry and keys, and the calls the client makes into the page.
//
// The page reads its configuration from window.__BOOT_CFG__, so tests that
// need a short time-out inject their own configuration script; the command
// URLs the page sends are recorded instead of going to the bridge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/webkit_harness.h"
#include "platform/webview.h"
#include "shell/boot.h"

namespace quarnel::boot {
namespace {

using namespace std::chrono_literals;
using platform::Window;
using quarnel::testing::eval;
using quarnel::testing::run_for;
using quarnel::testing::run_until;
using quarnel::testing::TestServer;

const std::string kBuilt = "1.41.1+4";

// The window functions a toplevel asks the window manager for (the Motif
// hints that GDK writes), when it asks at all.
std::optional<long> motif_functions(GtkWindow* window) {
    GdkAtom atom = gdk_atom_intern_static_string("_MOTIF_WM_HINTS");
    GdkAtom type = nullptr;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)), atom, atom, 0, 5, FALSE, &type, &format, &length,
                          &data))
        return std::nullopt;
    std::optional<long> functions;
    const long* hints = reinterpret_cast<const long*>(data);
    if (format == 32 && length >= static_cast<gint>(2 * sizeof(long)) && (hints[0] & 1)) functions = hints[1];
    g_free(data);
    return functions;
}

TestServer::Response json(std::string body) { return {200, "application/json", std::move(body)}; }
TestServer::Response stall() { return {200, "text/plain", "", true}; }

class SplashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(quarnel::testing::init_gui()) << "these tests need a display"; }

    void SetUp() override {
        app_ = quarnel::testing::make_app();
        site_.on("/", TestServer::Response{200, "text/html", "home"});
    }

    void TearDown() override { close(); }

    void close() {
        if (Window* w = app_->window(kLabel)) {
            gtk_widget_destroy(GTK_WIDGET(w->gtk()));
            run_for(20ms);
        }
        commands_.clear();
    }

    // The splash window as boot::create builds it, with its own
    // configuration and the commands recorded.
    // A script of the test may follow the configuration (before the page's
    // own scripts run).
    Window* open(const std::string& origin, int timeout_ms = kTimeoutMs, const std::string& version = kBuilt,
                 const std::string& before_page = "") {
        close();
        auto view = webview_options(*app_);
        view.init_script = config_script(origin, version, timeout_ms) + before_page;
        view.on_navigation = [this](const Url& url) {
            switch (navigation_decision(url)) {
                case Navigation::Command: commands_.push_back(url); return platform::NavigationDecision::Refuse;
                case Navigation::Allow: return platform::NavigationDecision::Allow;
                case Navigation::Refuse: return platform::NavigationDecision::Refuse;
            }
            return platform::NavigationDecision::Refuse;
        };
        auto w = platform::create_webview_window(*app_, window_options(), std::move(view));
        if (!w) throw std::runtime_error(w.error());
        if (!run_until([&] { return !webkit_web_view_is_loading(raw()); }))
            throw std::runtime_error("the splash did not load");
        return *w;
    }

    WebKitWebView* raw() const { return app_->window(kLabel)->webview()->raw(); }
    std::string js(const std::string& script) const { return eval(raw(), script); }
    std::string text(const std::string& id) const { return js("document.getElementById('" + id + "').textContent"); }
    bool failed() const { return js("String(document.body.classList.contains('failed'))") == "true"; }
    bool shown(const std::string& id) const {
        return js("String(getComputedStyle(document.getElementById('" + id + "')).display !== 'none')") == "true";
    }

    bool wait_failed(std::chrono::milliseconds timeout = 20s) const {
        return run_until([&] { return failed(); }, timeout);
    }
    bool wait_commands(std::size_t n, std::chrono::milliseconds timeout = 20s) const {
        return run_until([&] { return commands_.size() >= n; }, timeout);
    }
    std::vector<std::string> command_names() const {
        std::vector<std::string> out;
        for (const auto& c : commands_) out.push_back(c.host().value_or("") + c.path());
        return out;
    }

    // A real click of the mouse button on the middle of the element.
    void click_element(const std::string& selector, unsigned button = 1) const {
        auto rect = nlohmann::json::parse(
            js("JSON.stringify(document.querySelector('" + selector + "').getBoundingClientRect())"));
        double x = rect["left"].get<double>() + rect["width"].get<double>() / 2;
        double y = rect["top"].get<double>() + rect["height"].get<double>() / 2;
        quarnel::testing::click(raw(), button, x, y);
    }

    std::unique_ptr<platform::App> app_;
    TestServer site_;
    std::vector<Url> commands_;
};

TEST_F(SplashTest, CreateBuildsTheFramelessWindowWithThePageAndItsConfiguration) {
    site_.on("/api/changelog", stall());
    auto created = [&] {
        quarnel::testing::ScopedEnv origin("VEXA_ORIGIN", site_.origin() + "//");
        return create(*app_);
    }();
    ASSERT_TRUE(created) << created.error();
    Window* w = app_->window(kLabel);
    ASSERT_TRUE(w && w->webview());
    ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(raw()) && text("status") == "Connecting\u2026"; }));

    GtkWindow* gw = w->gtk();
    EXPECT_STREQ(gtk_window_get_title(gw), "Quarnel");
    EXPECT_FALSE(gtk_window_get_decorated(gw));
    EXPECT_FALSE(gtk_window_get_resizable(gw));
    EXPECT_TRUE(w->is_visible());
    // The window manager is asked for no maximise, but minimise stays (and
    // no dialog type hint, under which some do not minimise).
    EXPECT_EQ(gtk_window_get_type_hint(gw), GDK_WINDOW_TYPE_HINT_NORMAL);
    auto functions = motif_functions(gw);
    ASSERT_TRUE(functions);
    EXPECT_FALSE(*functions & (1 << 4)) << *functions;  // MWM_FUNC_MAXIMIZE
    EXPECT_TRUE(*functions & (1 << 3)) << *functions;   // MWM_FUNC_MINIMIZE
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(raw())) == 620; }));
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(raw())), 380);
    GdkRGBA bg;
    webkit_web_view_get_background_color(raw(), &bg);
    EXPECT_EQ(gdk_rgba_to_string(&bg), std::string("rgb(11,11,13)"));

    EXPECT_EQ(w->webview()->url(), "app://localhost/index.html");
    EXPECT_EQ(js("document.title"), "Quarnel");
    EXPECT_EQ(js("JSON.stringify(window.__BOOT_CFG__)"),
              R"({"origin":")" + site_.origin() + R"(","scheme":"vexacmd","timeoutMs":12000,"version":"1.41.1+4"})");
    EXPECT_EQ(text("version"), "v1.41.1+4");
    EXPECT_EQ(text("host"), "127.0.0.1:" + std::to_string(site_.port()));
    EXPECT_TRUE(run_until([&] { return site_.count("GET", "/api/changelog") == 1; }));
    // The display font is the embedded one.
    ASSERT_TRUE(run_until([&] { return js("String(document.fonts.check('46px \"Bebas Neue\"'))") == "true"; }));
    EXPECT_EQ(js("document.fonts.status"), "loaded");

    // Status lines from the client arrive unchanged, also under the panel.
    for (const std::string s : {"Downloading update 42%", "quote \" and ' backslash \\ line\nbreak", ""}) {
        set_status(*app_, s);
        ASSERT_TRUE(run_until([&] { return text("status") == s; })) << s;
    }
    js("window.__boot.error('x'); 0");
    set_status(*app_, "Starting\u2026");
    ASSERT_TRUE(run_until([&] { return text("status") == "Starting\u2026"; }));
    EXPECT_FALSE(shown("status"));
}

TEST_F(SplashTest, ReadyCarriesTheUserAgentAndTheSiteVersion) {
    struct Case {
        std::string name;
        TestServer::Response changelog;
        std::string version;  // configured
        std::optional<std::string> sitever;
        std::string footer;
        bool head;  // the fallback probe decided
    } cases[] = {
        {"entries", json(R"({"entries":[{"version":"1.42.0"},{"version":"1.41.0"}]})"), kBuilt, "1.42.0",
         "v1.42.0 \u00b7 build 1.41.1+4", false},
        {"items before entries", json(R"({"items":[{"version":"2.0.0"}],"entries":[{"version":"1.0.0"}]})"), kBuilt,
         "2.0.0", "v2.0.0 \u00b7 build 1.41.1+4", false},
        {"number", json(R"({"items":[{"version":42}]})"), "", "42", "v42", false},
        {"same as built", json(R"({"items":[{"version":"1.41.1+4"}]})"), kBuilt, "1.41.1+4", "v1.41.1+4", false},
        {"no version", json(R"({"items":[{"title":"x"}]})"), kBuilt, std::nullopt, "v1.41.1+4", false},
        // "entries" stands in only for a missing "items".
        {"items not a list", json(R"({"items":{"version":"3.0.0"},"entries":[{"version":"1.0.0"}]})"), kBuilt,
         std::nullopt, "v1.41.1+4", false},
        {"items null", json(R"({"items":null,"entries":[{"version":"1.0.0"}]})"), kBuilt, "1.0.0",
         "v1.0.0 \u00b7 build 1.41.1+4", false},
        {"empty list", json(R"({"entries":[]})"), kBuilt, std::nullopt, "v1.41.1+4", false},
        {"error status",
         {500, "application/json", R"({"items":[{"version":"9.9.9"}]})"},
         kBuilt,
         std::nullopt,
         "v1.41.1+4",
         true},
        {"not json", {200, "text/html", "<html>"}, kBuilt, std::nullopt, "v1.41.1+4", true},
        {"no versions at all", json(R"({})"), "", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site_.on("/api/changelog", c.changelog);
        site_.on("/", TestServer::Response{404, "text/plain", "gone"});
        std::size_t heads = site_.count("HEAD", "/");
        open(site_.origin(), kTimeoutMs, c.version);
        ASSERT_TRUE(wait_commands(1));
        run_for(100ms);
        ASSERT_EQ(commands_.size(), 1u);
        const Url& cmd = commands_[0];
        EXPECT_EQ(cmd.host().value_or("") + cmd.path(), "boot/ready");
        auto pairs = cmd.query_pairs();
        ASSERT_GE(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].first, "ua");
        EXPECT_EQ(pairs[0].second, js("navigator.userAgent"));
        if (c.sitever) {
            ASSERT_EQ(pairs.size(), 2u);
            EXPECT_EQ(pairs[1], std::make_pair(std::string("sitever"), *c.sitever));
        } else {
            EXPECT_EQ(pairs.size(), 1u);
        }
        EXPECT_EQ(text("version"), c.footer);
        EXPECT_EQ(text("status"), "Loading Quarnel\u2026");
        EXPECT_EQ(js("String(document.getElementById('bar').classList.contains('done'))"), "true");
        EXPECT_EQ(site_.count("HEAD", "/") - heads, c.head ? 1u : 0u);
        if (c.head) {
            const auto& r = site_.requests().back();
            EXPECT_EQ(r.method, "HEAD");
            EXPECT_EQ(r.query.rfind("_boot=", 0), 0u) << r.query;
            EXPECT_EQ(r.query.find_first_not_of("0123456789", 6), std::string::npos) << r.query;
        }
    }
}

TEST_F(SplashTest, AnEmptyOriginProbesTheBuiltInSite) {
    // The probe is caught in the page: the built-in site is never contacted.
    open("", kTimeoutMs, kBuilt,
         "window.__probes = []; window.fetch = function (url) { window.__probes.push(String(url));"
         " return new Promise(function () {}); };");
    ASSERT_TRUE(run_until([&] { return js("String(window.__probes.length)") == "1"; }));
    EXPECT_EQ(js("window.__probes[0]"), std::string(config::default_origin()) + "/api/changelog");
    EXPECT_EQ(text("host"), std::string(config::default_host()));
    EXPECT_EQ(js("JSON.stringify(window.__BOOT_CFG__.origin)"), "\"\"");
    EXPECT_EQ(text("status"), "Connecting\u2026");
}

TEST_F(SplashTest, ProbeFailuresShowTheirPanels) {
    const std::string unreachable_title = "Can\u2019t reach the servers";
    const std::string unreachable =
        "Check your internet connection, then try again. If you use a VPN, a proxy or strict DNS filtering, "
        "that can block the connection too.";
    TestServer unlisted("127.0.0.2");  // loopback, but not in the page's policy
    unlisted.on("/api/changelog", json(R"({"items":[]})"));
    unlisted.on("/", TestServer::Response{200, "text/html", "home"});
    TestServer stalled;
    stalled.on("/api/changelog", stall());
    stalled.on("/", stall());

    struct Case {
        std::string name;
        std::string origin;
        int timeout_ms;
        std::string title, message;
    } cases[] = {
        {"both time out", stalled.origin(), 1500, "The servers aren\u2019t responding",
         "vexa.example didn\u2019t answer within 2 seconds. It may be under load, or something on your network is "
         "blocking it."},
        {"refused connection", "http://127.0.0.1:" + std::to_string(quarnel::testing::closed_port()), kTimeoutMs,
         unreachable_title, unreachable},
        {"host not in the policy", unlisted.origin(), kTimeoutMs, unreachable_title, unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.origin, c.timeout_ms);
        ASSERT_TRUE(wait_failed());
        EXPECT_EQ(text("fail-title"), c.title);
        EXPECT_EQ(text("fail-message"), c.message);
        EXPECT_TRUE(shown("fail"));
        EXPECT_FALSE(shown("bar"));
        EXPECT_FALSE(shown("status"));
        EXPECT_TRUE(commands_.empty());
    }
    EXPECT_TRUE(unlisted.requests().empty());
    EXPECT_EQ(stalled.count("GET", "/api/changelog"), 1u);
    EXPECT_EQ(stalled.count("HEAD", "/"), 1u);
}

TEST_F(SplashTest, RetryAndKeys) {
    site_.on("/api/changelog", stall());
    site_.on("/", stall());
    open(site_.origin(), 1000);
    EXPECT_EQ(text("status"), "Connecting\u2026");

    // While probing: Enter does nothing, Escape asks to quit.
    quarnel::testing::press_key(raw(), GDK_KEY_Return);
    quarnel::testing::press_key(raw(), GDK_KEY_Escape);
    ASSERT_TRUE(wait_commands(1));
    EXPECT_EQ(command_names(), std::vector<std::string>{"boot/quit"});
    EXPECT_TRUE(run_until([&] { return site_.count("GET", "/api/changelog") == 1; }));

    ASSERT_TRUE(wait_failed());
    quarnel::testing::press_key(raw(), GDK_KEY_Escape);
    ASSERT_TRUE(wait_commands(2));

    // The site answers again: Enter retries, counted as a second attempt.
    site_.on("/api/changelog", stall());
    site_.on("/", TestServer::Response{200, "text/html", ""});
    quarnel::testing::press_key(raw(), GDK_KEY_Return);
    ASSERT_TRUE(run_until([&] { return text("status") == "Reconnecting\u2026"; }));
    EXPECT_FALSE(failed());
    EXPECT_TRUE(shown("bar"));
    ASSERT_TRUE(wait_commands(3));
    run_for(100ms);
    EXPECT_EQ(command_names(), (std::vector<std::string>{"boot/quit", "boot/quit", "boot/ready"}));
    EXPECT_EQ(site_.count("GET", "/api/changelog"), 2u);

    // Ready: Enter starts nothing, Escape still quits.
    quarnel::testing::press_key(raw(), GDK_KEY_Return);
    quarnel::testing::press_key(raw(), GDK_KEY_Escape);
    ASSERT_TRUE(wait_commands(4));
    run_for(100ms);
    EXPECT_EQ(command_names().back(), "boot/quit");
    EXPECT_EQ(commands_.size(), 4u);
    EXPECT_EQ(site_.count("GET", "/api/changelog"), 2u);
}

TEST_F(SplashTest, TryAgainButtonRetries) {
    site_.on("/api/changelog", stall());
    site_.on("/", stall());
    open(site_.origin(), 800);
    ASSERT_TRUE(wait_failed());
    click_element("#retry");
    ASSERT_TRUE(run_until([&] { return text("status") == "Reconnecting\u2026" && !failed(); }));
    ASSERT_TRUE(wait_failed());
    EXPECT_EQ(site_.count("GET", "/api/changelog"), 2u);
    EXPECT_TRUE(commands_.empty());
}

TEST_F(SplashTest, ClientErrorShowsThePanelAndHoldsBackReady) {
    site_.on("/api/changelog",
             TestServer::Response{200, "application/json", R"({"items":[{"version":"9.0.0"}]})", false, 1500ms});
    open(site_.origin());
    struct Case {
        std::string script;
        std::string message;
    } cases[] = {
        {"window.__boot.error('')", "Unknown error"},
        {"window.__boot.error()", "Unknown error"},
        {call_boot("error", "Could not create the game window: \"boom\"\n"),
         "Could not create the game window: \"boom\"\n"},
    };
    for (const auto& c : cases) {
        js(c.script + "; 0");
        ASSERT_TRUE(wait_failed());
        EXPECT_EQ(text("fail-title"), "Something went wrong");
        EXPECT_EQ(text("fail-message"), c.message);
    }
    // A long unbroken error text wraps inside the panel.
    js(call_boot("error", std::string(300, 'x')) + "; 0");
    EXPECT_EQ(js("String(document.getElementById('fail-message').getBoundingClientRect().width <= 430)"), "true");
    EXPECT_EQ(js("String(document.getElementById('fail-message').scrollWidth <= 430)"), "true");

    // The probe answers after the error (the footer shows the site's
    // version): no handshake until a retry.
    ASSERT_TRUE(run_until([&] { return text("version") == "v9.0.0 \u00b7 build 1.41.1+4"; }));
    run_for(100ms);
    EXPECT_TRUE(commands_.empty());
    EXPECT_TRUE(failed());
    site_.on("/api/changelog", json(R"({"items":[]})"));
    quarnel::testing::press_key(raw(), GDK_KEY_Return);
    ASSERT_TRUE(wait_commands(1));
    EXPECT_EQ(command_names(), std::vector<std::string>{"boot/ready"});
}

TEST_F(SplashTest, ButtonsAndTitleStripSendTheirCommands) {
    site_.on("/api/changelog", stall());
    open(site_.origin());
    struct Case {
        std::string selector;
        unsigned button;
        std::optional<std::string> command;
    } cases[] = {
        {"#minimise", 1, "boot/minimize"}, {"#close", 1, "boot/quit"},
        {"#drag", 1, "boot/drag"},         {"#drag", 3, std::nullopt},  // only the primary button drags
        {"#drag", 2, std::nullopt},        {".logo", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        commands_.clear();
        click_element(c.selector, c.button);
        if (c.command) {
            ASSERT_TRUE(wait_commands(1)) << c.selector;
            EXPECT_EQ(command_names(), std::vector<std::string>{*c.command}) << c.selector;
        } else {
            run_for(200ms);
            EXPECT_TRUE(commands_.empty()) << c.selector << " " << c.button;
        }
    }
    // The panel's buttons, once it shows.
    js("window.__boot.error('x'); 0");
    ASSERT_TRUE(wait_failed());
    for (auto [selector, command] : {std::pair{"#browser", "boot/browser"}, std::pair{"#quit", "boot/quit"}}) {
        commands_.clear();
        click_element(selector);
        ASSERT_TRUE(wait_commands(1)) << selector;
        EXPECT_EQ(command_names(), std::vector<std::string>{command});
    }
}

}  // namespace
}  // namespace quarnel::boot
