// The real client started headless: the start-up line, the command line's
// deep links and the hand-over of a later launch; and the run-event,
// window-event and later-launch handlers driven in-process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <regex>

#include "app/lib.h"
#include "base/log.h"
#include "config/config.h"
#include "indicator_bus.h"
#include "platform/app.h"
#include "relay/consent.h"
#include "shell/state.h"
#include "shell/tray.h"
#include "steam/steam.h"
#include "support/app_fixture.h"
#include "support/needs.h"
#include "support/site.h"
#include "support/tray_host.h"

namespace quarnel {
namespace {

using testing::ClientHarness;
using testing::count;
using namespace std::chrono_literals;

constexpr const char* kStarted = "[quarnel_lib][INFO] Quarnel 1.41.1+4 starting; origin ";
constexpr const char* kNoUpdates = "[quarnel_lib][INFO] no updater public key in this build - skipping update check";

TEST(Startup, LogsTheStartLineOnStdoutAndInTheLogFile) {
    ClientHarness h;
    h.set_env("VEXA_ORIGIN", "http://127.0.0.1:9///");
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    std::string line = std::string(kStarted) + "http://127.0.0.1:9\n";
    std::regex stamp(
        R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quarnel_lib\]\[INFO\] Quarnel 1\.41\.1\+4 starting; origin http://127\.0\.0\.1:9\n)");
    EXPECT_TRUE(std::regex_search(client->out(), stamp)) << client->out();
    std::string log = testing::read_file(h.log_file());
    EXPECT_EQ(count(log, line), 1u) << log;
    EXPECT_EQ(count(log, kNoUpdates), 1u);
}

TEST(Startup, CommandLineLinks) {
    struct Case {
        std::vector<std::string> args;
        std::size_t connect_lines;
        std::size_t warnings;
        std::string target;
    } cases[] = {
        // The only argument is a link: the setup step and the deep-link
        // component's start links both hand it over.
        {{"vexa://connect/192.0.2.10:27015"}, 2, 0, "192.0.2.10:27015"},
        {{"--flag", "quarnel://connect?server=h:1&mod=cstrike"}, 1, 0, "h:1 (cstrike)"},
        {{"other://connect/h:1"}, 0, 1, ""},
        {{"https://example.test/", "vexa://h:2", "vexa://h:3"}, 1, 1, "h:2"},
        {{"\xff\xfe", "vexa://connect/h:4"}, 1, 0, "h:4"},
    };
    for (const auto& c : cases) {
        ClientHarness h;
        auto client = h.launch(c.args);
        ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
        std::string out = client->out();
        EXPECT_EQ(count(out, "[quarnel_lib::deeplink][INFO] deep link: connect to "), c.connect_lines) << out;
        if (c.connect_lines) {
            EXPECT_EQ(count(out, "deep link: connect to " + c.target + "\n"), c.connect_lines) << out;
        }
        EXPECT_EQ(count(out, "[quarnel_lib::deeplink][WARN] ignoring unusable deep link: "), c.warnings) << out;
        if (c.warnings) {
            EXPECT_EQ(count(out, "ignoring unusable deep link: " + c.args[0] + "\n"), 1u) << out;
        }
    }
}

TEST(Startup, LaterLaunchHandsItsCommandLineToTheRunningClient) {
    ClientHarness h;
    auto first = h.launch();
    ASSERT_TRUE(first->wait_for_output(kNoUpdates)) << first->out() << first->err();

    auto start = std::chrono::steady_clock::now();
    auto second = h.launch({"quarnel://connect?ip=192.0.2.7:27016&mod=svencoop"}, "second");
    auto status = second->wait(10s);
    ASSERT_TRUE(status) << "the later launch did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(count(second->out(), "starting; origin"), 0u) << second->out();

    std::string program = testing::program("quarnel").string();
    std::string handed = "[quarnel_lib][INFO] second instance: [\"" + program +
                         "\", \"quarnel://connect?ip=192.0.2.7:27016&mod=svencoop\"]\n";
    ASSERT_TRUE(first->wait_for_output(handed, 5s)) << first->out();
    ASSERT_TRUE(first->wait_for_output("deep link: connect to 192.0.2.7:27016 (svencoop)\n", 5s)) << first->out();
    EXPECT_TRUE(first->running());
    // The running client's log file has it too; the later launch wrote none.
    std::string log = testing::read_file(h.log_file());
    EXPECT_EQ(count(log, "starting; origin"), 1u) << log;
    EXPECT_EQ(count(log, handed), 1u) << log;
}

// A later launch with one link, once the game window is up: the link is
// handled once, and the game window goes to the play page once.
TEST(Startup, ALaterLaunchsLinkIsFollowedOnce) {
    ClientHarness h;
    h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
    testing::write_file(h.config_dir() / "relay-consent.json",
                        R"({"version":"1.41.1+4","allowed":false,"at":5,"text_rev":2})");
    testing::Site site(QUARNEL_SITE, h.home(), {});
    h.set_env("VEXA_ORIGIN", site.origin());
    auto first = h.launch();
    ASSERT_TRUE(first->wait_for_output("page load finished: " + site.origin() + "/\n", 30s)) << first->out();

    auto second = h.launch({"vexa://connect/192.0.2.7:27016"}, "second");
    ASSERT_EQ(second->wait(10s), 0);
    ASSERT_TRUE(first->wait_for_output("page load finished: " + site.origin() + "/play?", 30s)) << first->out();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(first->out(), "[quarnel_lib::deeplink][INFO] deep link: connect to 192.0.2.7:27016\n"), 1u)
        << first->out();
    EXPECT_EQ(count(first->out(), "[quarnel_lib::game][INFO] deep link -> "), 1u) << first->out();
    EXPECT_EQ(testing::lines_with(site.proc().out(), "GET /play?").size(), 1u) << site.proc().out();
}

TEST(Startup, RegistersTheLinkSchemesWithTheDesktop) {
    ClientHarness h;
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    auto mimeapps = h.home() / ".config" / "mimeapps.list";
    std::string defaults;
    testing::wait_until(
        [&] {
            defaults = testing::read_file(mimeapps);
            return count(defaults, "=net.quarnel.client-handler.desktop") == 2;
        },
        10s, 50ms);
    EXPECT_EQ(count(defaults, "x-scheme-handler/vexa=net.quarnel.client-handler.desktop"), 1u) << defaults;
    EXPECT_EQ(count(defaults, "x-scheme-handler/quarnel=net.quarnel.client-handler.desktop"), 1u) << defaults;
    std::string entry = testing::read_file(h.home() / ".local/share/applications/net.quarnel.client-handler.desktop");
    EXPECT_EQ(count(entry, "Exec=\"" + testing::program("quarnel").string() + "\" %u\n"), 1u) << entry;
    EXPECT_EQ(count(entry, "MimeType=x-scheme-handler/quarnel;x-scheme-handler/vexa;\n"), 1u) << entry;
    EXPECT_EQ(count(client->out(), "could not register"), 0u) << client->out();
}

TEST(Startup, WithoutTheDesktopToolsRegistrationWarnsAndStartUpGoesOn) {
    ClientHarness h;
    testing::TempDir empty_path;
    h.set_env("PATH", empty_path.path().string());
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib][WARN] could not register the deep link schemes: ", 10s))
        << client->out();
    EXPECT_EQ(count(client->out(), "could not register the deep link schemes"), 1u);
}

TEST(Startup, WithoutASessionBusTheGuardIsOffAndSaysSo) {
    ClientHarness h;
    h.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (h.home() / "no-bus").string());
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    EXPECT_EQ(count(client->out(), "no session bus: the single-instance guard is off"), 1u) << client->out();
}

// The handlers on a handle of their own; residency comes from the Steam
// link's flags, and holds only with a tray to come back through: a stand-in
// tray host on a session bus of the test's own.
class Handlers : public testing::AppTest {
protected:
    void TearDown() override {
        steam::STEAM.running.store(false);
        steam::STEAM.quitting.store(false);
        relay::consent::ANSWERED.store(false);
        AppTest::TearDown();
        host_.reset();
        runtime_env_.reset();
        bus_env_.reset();
        bus_.reset();
    }
    void set_resident(bool link_running, bool quitting) {
        steam::STEAM.running.store(link_running);
        steam::STEAM.quitting.store(quitting);
    }
    bool have_display() { return gtk_init_check(nullptr, nullptr); }
    // A session bus and runtime folder of the test's own, where the tray
    // icon registers.
    void use_private_bus() {
        bus_ = std::make_unique<testing::SessionBus>();
        bus_env_ = std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        runtime_env_ = std::make_unique<testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().string());
    }
    // A tray host comes onto the test's bus, and the icon of the resident
    // client is up in it.
    void bring_up_tray() {
        host_ = std::make_unique<testing::TrayHost>(bus_->address());
        set_resident(true, false);
        tray::apply(*app);
        bool up = iterate_until([&] { return !host_->items().empty() && tray::stays_resident(*app); }, 10s);
        ASSERT_TRUE(up) << log_text();
    }

    std::unique_ptr<testing::SessionBus> bus_;
    std::unique_ptr<testing::ScopedEnv> bus_env_;
    testing::TempDir runtime_;
    std::unique_ptr<testing::ScopedEnv> runtime_env_;
    std::unique_ptr<testing::TrayHost> host_;
};

constexpr const char* kStaying =
    "[quarnel_lib][INFO] staying resident (Steam relay / volunteer relay); quit from the tray icon\n";
constexpr const char* kNoTray =
    "[quarnel_lib::tray][WARN] tray: not staying resident, as there is no tray icon to come back through (no tray "
    "host has taken the icon)\n";

TEST_F(Handlers, ExitRequestsAreRefusedWhileResidentExceptTheRestart) {
    if (!have_display()) QUARNEL_CANNOT_RUN("no display");
    use_private_bus();
    struct Case {
        const char* what;
        bool tray;
        bool link_running, quitting;
        std::optional<int> code;
        bool refused;
    } cases[] = {
        // No tray on the bus: nothing holds the client (the icon of the
        // resident client is built all the same, and nobody takes it).
        {"no tray, resident, quit", false, true, false, 0, false},
        {"no tray, resident, last window", false, true, false, std::nullopt, false},
        {"tray, not resident, quit", true, false, false, 0, false},
        {"tray, not resident, last window", true, false, false, std::nullopt, false},
        {"tray, resident, quit", true, true, false, 0, true},
        {"tray, resident, last window", true, true, false, std::nullopt, true},
        {"tray, resident, other code", true, true, false, 1, true},
        {"tray, resident, restart after an update", true, true, false, platform::kRestartExitCode, false},
        {"tray, tray quit chosen", true, true, true, 0, false},
    };
    for (const auto& c : cases) {
        if (c.tray && !host_) {
            ASSERT_NO_FATAL_FAILURE(bring_up_tray());
        }
        set_resident(c.link_running, c.quitting);
        std::string before = log_text();
        platform::ExitRequest req{c.code};
        platform::RunEvent ev{platform::RunEventKind::ExitRequested, &req};
        lib::on_run_event(*app, ev);
        EXPECT_EQ(req.refused, c.refused) << c.what;
        EXPECT_EQ(testing::count(log_text().substr(before.size()), kStaying), c.refused ? 1u : 0u) << c.what;
    }
    // Why the client without a tray did not stay: said once.
    EXPECT_EQ(testing::count(log_text(), kNoTray), 1u) << log_text();
}

// What a tray host sees of an icon built while no host was there, once one
// comes and the menu changes: the icon is never built again, and its menu
// is whole (an icon built again under the same id kept the first one's
// object path, and the host then read an empty menu there).
TEST_F(Handlers, AHostThatComesLateReadsTheWholeMenuAfterAChange) {
    if (!have_display()) QUARNEL_CANNOT_RUN("no display");
    tray::set_timings({.host_wait = 50ms});
    with_loop();
    use_private_bus();
    set_resident(true, false);
    tray::apply(*app);
    ASSERT_TRUE(wait_for_log("[quarnel_lib::tray][INFO] tray: created")) << log_text();
    iterate_until([] { return false; }, 1s);

    host_ = std::make_unique<testing::TrayHost>(bus_->address());
    std::atomic<bool> done{false};
    std::optional<testing::TrayHost::Item> item;
    std::optional<std::vector<testing::TrayHost::MenuEntry>> menu;
    std::thread reader([&] {
        item = host_->wait_for_item(10s);
        if (item) {
            steam::STEAM.ready.store(true);
            // The change reaches the event loop through a refresh.
            tray::refresh(*app);
            menu = host_->wait_for_menu(
                *item, [](const auto& m) { return m.size() == 7 && m[0].label == "Steam: connected"; }, 5s);
        }
        done = true;
    });
    iterate_until([&] { return done.load(); }, 20s);
    reader.join();
    steam::STEAM.ready.store(false);
    ASSERT_TRUE(item) << log_text();
    EXPECT_TRUE(menu) << log_text();
    EXPECT_EQ(testing::count(log_text(), "tray: created"), 1u) << log_text();
    // (Registered by the library, and on its behalf: one item all the same.)
    for (const auto& i : host_->items()) EXPECT_EQ(i.path, item->path);
}

// The rule in-process, over a table: a resident client whose game window is
// closed, or that is asked to exit, stays (the window hides) only with a
// tray to come back through, and builds its icon first when it has none;
// once hidden, a host that lets the icon go brings the window back after
// twice host_wait, whether or not the client is still resident. When the
// indicator library misses its registration with a tray that is there (its
// start-up race, made to happen), the icon is registered for it.
struct WayBack {
    const char* name;
    bool host;
    bool exit = false;            // an exit request, else a close of the game window
    bool missed = false;          // the library misses its registration
    bool icon_first = true;       // the icon is up before the close
    bool residency_ends = false;  // then the client stops being resident
    bool host_leaves = false;     // then the host goes
};

void PrintTo(const WayBack& c, std::ostream* os) { *os << c.name; }

class Rule : public Handlers, public ::testing::WithParamInterface<WayBack> {};

TEST_P(Rule, TheUserKeepsAWayBack) {
    if (!have_display()) QUARNEL_CANNOT_RUN("no display");
    const auto& c = GetParam();
    constexpr auto kWait = 300ms;
    tray::set_timings({.host_wait = kWait});
    std::vector<platform::RunEventKind> events;
    platform::Builder b;
    b.info = config::context().app_info();
    b.state = std::make_shared<state::AppState>();
    b.window_event = lib::on_window_event;
    app = platform::App::for_tests(std::move(b), {}, platform::App::TestLoop::Iterated,
                                   [&](platform::App& a, platform::RunEvent& e) {
                                       lib::on_run_event(a, e);
                                       if (e.kind == platform::RunEventKind::ExitRequested && e.request->refused)
                                           return;
                                       events.push_back(e.kind);
                                   });
    use_private_bus();
    if (c.host) host_ = std::make_unique<testing::TrayHost>(bus_->address());
    // The library's bus comes late, but before the icon registers for it.
    testing::hold_indicator_bus(c.missed ? 1 : 0, kWait / 3);
    platform::WindowOptions o;
    o.label = "game";
    auto game = app->create_window(o);
    ASSERT_TRUE(game) << game.error();
    set_resident(true, false);
    if (c.icon_first) tray::apply(*app);
    auto hidden = [&] {
        auto* w = app->window("game");
        return w && !w->is_visible();
    };

    bool stays = c.host;
    if (c.exit) {
        app->exit(0);
        EXPECT_EQ(events.empty(), stays) << log_text();
        EXPECT_EQ(testing::count(log_text(), kStaying), stays ? 1u : 0u) << log_text();
    } else {
        platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
        lib::on_window_event(*app, **game, close);
        EXPECT_EQ(close.refused, stays) << log_text();
        EXPECT_EQ(hidden(), stays) << log_text();
    }
    EXPECT_EQ(testing::count(log_text(), "tray: created"), 1u) << log_text();
    EXPECT_EQ(testing::count(log_text(), kNoTray), stays ? 0u : 1u) << log_text();
    if (!stays) return;

    ASSERT_TRUE(iterate_until([&] { return !host_->items().empty(); }, 10s)) << log_text();
    EXPECT_EQ(testing::count(log_text(),
                             "tray: the tray has not taken the icon yet - registering it with the tray directly\n"),
              c.missed ? 1u : 0u)
        << log_text();
    if (c.exit) return;
    // Held by its host, the icon is the way back: the window stays in the
    // tray, well past the rule's wait.
    iterate_until([] { return false; }, 4 * kWait);
    EXPECT_TRUE(hidden()) << log_text();

    if (c.residency_ends) {
        set_resident(false, false);
        tray::apply(*app);
    }
    if (!c.host_leaves) return;
    host_.reset();
    auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(iterate_until([&] { return !hidden(); }, 10s)) << log_text();
    EXPECT_GE(std::chrono::steady_clock::now() - gone, 2 * kWait - 50ms);
    EXPECT_EQ(testing::count(log_text(),
                             "[quarnel_lib::tray][WARN] tray: no tray host holds the icon and no window is open - "
                             "showing the game window again\n"),
              1u)
        << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Tray, Rule,
    ::testing::Values(
        WayBack{"CloseWithATray", true}, WayBack{"CloseWithoutATray", false}, WayBack{"ExitWithATray", true, true},
        WayBack{"ExitWithoutATray", false, true},
        WayBack{.name = "CloseBeforeTheIconIsUp", .host = true, .icon_first = false},
        WayBack{.name = "CloseWhenTheLibraryMissesItsRegistration", .host = true, .missed = true},
        WayBack{.name = "ExitWhenTheLibraryMissesItsRegistration", .host = true, .exit = true, .missed = true},
        WayBack{.name = "TheHostLeaves", .host = true, .host_leaves = true},
        WayBack{.name = "TheHostLeavesOnceResidencyEnded", .host = true, .residency_ends = true, .host_leaves = true},
        WayBack{.name = "TheHostLeavesAfterTheLibraryMissedItsRegistration",
                .host = true,
                .missed = true,
                .host_leaves = true}),
    [](const ::testing::TestParamInfo<WayBack>& info) { return std::string(info.param.name); });

TEST_F(Handlers, ConsentWindowClosedWithoutAnAnswerIsADenial) {
    constexpr const char* kClosed =
        "[quarnel_lib::relay::consent][INFO] relay consent: closed without a choice \u2014 not relaying\n";
    platform::Window consent(*app, "relay-consent", nullptr);
    platform::Window boot(*app, "boot", nullptr);
    platform::WindowEvent destroyed{platform::WindowEventKind::Destroyed};

    // Another window going says nothing.
    lib::on_window_event(*app, boot, destroyed);
    EXPECT_EQ(log_text(), "");

    // Answered: nothing logged, and the flag is clear for the next window.
    relay::consent::ANSWERED.store(true);
    lib::on_window_event(*app, consent, destroyed);
    EXPECT_EQ(log_text(), "");
    EXPECT_FALSE(relay::consent::ANSWERED.load());

    // Closed without an answer: one line.
    lib::on_window_event(*app, consent, destroyed);
    EXPECT_EQ(testing::count(log_text(), kClosed), 1u) << log_text();
    EXPECT_FALSE(relay::consent::ANSWERED.load());
}

TEST_F(Handlers, ClosingTheGameWindowWhileResidentHidesIt) {
    if (!have_display()) QUARNEL_CANNOT_RUN("no display");
    use_private_bus();
    struct Case {
        const char* label;
        bool tray;
        bool resident;
        bool refused;
    } cases[] = {
        {"game", false, true, false},
        {"game", true, true, true},
        {"game", true, false, false},
        {"boot", true, true, false},
    };
    for (const auto& c : cases) {
        if (c.tray && !host_) {
            ASSERT_NO_FATAL_FAILURE(bring_up_tray());
        }
        set_resident(c.resident, false);
        platform::WindowOptions o;
        o.label = c.label;
        auto w = app->create_window(o);
        ASSERT_TRUE(w) << w.error();
        platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
        lib::on_window_event(*app, **w, close);
        EXPECT_EQ(close.refused, c.refused) << c.label << " tray " << c.tray << " resident " << c.resident;
        EXPECT_EQ((*w)->is_visible(), !c.refused) << c.label << " tray " << c.tray << " resident " << c.resident;
        gtk_widget_destroy(GTK_WIDGET((*w)->gtk()));
    }
}

TEST_F(Handlers, LaterLaunchLeavesAWindowHiddenInTheTrayHidden) {
    if (!have_display()) QUARNEL_CANNOT_RUN("no display");
    platform::WindowOptions o;
    o.label = "game";
    o.visible = false;
    ASSERT_TRUE(app->create_window(o));
    o.label = "boot";
    o.visible = true;
    ASSERT_TRUE(app->create_window(o));

    lib::on_second_instance(*app, {"/usr/bin/quarnel", "vexa://connect/192.0.2.7:27016"}, "/");
    EXPECT_FALSE(app->window("game")->is_visible());
    EXPECT_TRUE(app->window("boot")->is_visible());
    std::string log = log_text();
    EXPECT_EQ(testing::count(log,
                             "[quarnel_lib][INFO] second instance: [\"/usr/bin/quarnel\", "
                             "\"vexa://connect/192.0.2.7:27016\"]\n"),
              1u)
        << log;
    auto pending = state::of(*app).take_pending_connect();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->server, "192.0.2.7:27016");
    for (const char* label : {"game", "boot"}) gtk_widget_destroy(GTK_WIDGET(app->window(label)->gtk()));
}

}  // namespace
}  // namespace quarnel
