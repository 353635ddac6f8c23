// The tray as a desktop sees it: the real client against the stand-in site,
// with a stand-in tray host (StatusNotifierWatcher and dbusmenu reader) on
// the client's private session bus; and a resident client that has no tray
// icon, which must not hold on to the user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/discord_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/site.h"
#include "support/tray_host.h"

namespace quarnel::testing {
namespace {

constexpr const char* kDenied = R"({"version":"1.41.1+4","allowed":false,"at":5,"text_rev":2})";
constexpr const char* kAllowed = R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})";
constexpr const char* kConsentTitle = "Quarnel \u2014 help other players connect";
constexpr const char* kStaying =
    "[quarnel_lib][INFO] staying resident (Steam relay / volunteer relay); quit from the tray icon\n";

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) QUARNEL_CANNOT_RUN("needs a display (run under tools/with-display.sh)");
        h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
    }

    // wrapper: a command that starts the client; binary: a test build of
    // the client in place of the real one.
    void start(const std::string& record, std::vector<std::string> site_args = {},
               std::vector<std::string> wrapper = {}, const std::string& binary = "") {
        write_file(h.config_dir() / "relay-consent.json", record);
        site = std::make_unique<Site>(QUARNEL_SITE, h.home(), std::move(site_args));
        h.set_env("VEXA_ORIGIN", site->origin());
        if (wrapper.empty() && binary.empty()) {
            client = h.launch();
        } else {
            wrapper.push_back(binary.empty() ? program("quarnel").string() : binary);
            client = std::make_unique<Process>(wrapper, h.env(), h.home(), "client");
        }
    }

    std::string windows() const {
        Process list({XWIN, "list", std::to_string(client->pid())}, h.env(), h.home(), "xwin");
        list.wait(5s);
        return list.out();
    }
    // The state of the game window ("mapped", "unmapped"), "" when it has none.
    std::string game_window() const {
        for (const auto& line : lines_with(windows(), " 1280x720 "))
            return line.find(" unmapped ") != std::string::npos ? "unmapped" : "mapped";
        return "";
    }
    bool game_window_becomes(const std::string& state) {
        return wait_until([&] { return game_window() == state; }, 10s, 50ms);
    }
    // The window manager maps the window a little after the page has
    // loaded; only a window on screen has a close button.
    void close_game_window() {
        ASSERT_TRUE(game_window_becomes("mapped")) << windows();
        Process close({XWIN, "close", std::to_string(client->pid()), "Quarnel", "1280x720"}, h.env(), h.home(),
                      "xwin-close");
        ASSERT_EQ(close.wait(5s), 0) << windows();
    }
    bool revealed() { return client->wait_for_output("page load finished: " + site->origin() + "/\n", 30s); }
    // Closing the game window ends the client with status 0, and the log
    // says once why it did not stay resident.
    void closing_the_game_window_ends_the_client(const std::string& why) {
        close_game_window();
        auto status = client->wait(20s);
        ASSERT_TRUE(status) << client->out();
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(count(client->out(),
                        "[quarnel_lib::tray][WARN] tray: not staying resident, as there is no tray icon to come "
                        "back through (" +
                            why),
                  1u)
            << client->out();
        EXPECT_EQ(client->out().find("staying resident (Steam relay"), std::string::npos) << client->out();
    }

    ClientHarness h;
    std::unique_ptr<Site> site;
    std::unique_ptr<Process> client;
};

using Entry = TrayHost::MenuEntry;

// The waits for the icon and for what Discord shows are those for a page to
// load: with many tests on a machine a client took 11 s to start loading
// its page, and the icon comes only once the page has asked for relaying.

// Clicks the entry at the position of the menu as it is now (the menu is
// built afresh on every refresh, and its entries' ids with it).
bool click_at(const TrayHost& host, const TrayHost::Item& item, std::size_t index) {
    auto menu = host.wait_for_menu(item, [&](const auto& m) { return m.size() > index; });
    return menu && host.click(item, (*menu)[index].id);
}

std::vector<std::string> labels(const std::vector<Entry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.type == "separator" ? "--" : e.label);
    return out;
}

TEST_F(Tray, TheDesktopFindsTheIconOnceResidentAndDrivesItsMenu) {
    TrayHost host(h.bus_address());
    start(kDenied, {"--js",
                    "/=await site.visible(); await site.report('not resident yet'); await site.sleep(300);"
                    "vexaDesktop.setVolunteerRelay(true); await site.sleep(3000); await site.report('quitting');"
                    "vexaDesktop.quit();"});
    ASSERT_TRUE(site->proc().wait_for_output("report: not resident yet\n", 30s)) << client->out();
    EXPECT_TRUE(host.items().empty()) << "an icon before the client is resident";

    auto item = host.wait_for_item(30s);
    ASSERT_TRUE(item) << client->out();
    EXPECT_TRUE(
        client->wait_for_output("[quarnel_lib::tray][INFO] tray: created (the client now stays resident for "
                                "Steam)\n"))
        << client->out();
    EXPECT_EQ(host.property(*item, "Id"), "vexa-steam-tray");
    EXPECT_EQ(host.property(*item, "Title"), "Quarnel");

    auto menu = host.wait_for_menu(*item, [](const auto& m) { return m.size() == 7; });
    ASSERT_TRUE(menu) << client->out();
    EXPECT_EQ(labels(*menu),
              (std::vector<std::string>{"Steam: not paired", "Relaying: connecting\u2026",
                                        "Help other players connect (relay)", "--", "Open Quarnel", "--", "Quit"}));
    std::vector<bool> enabled;
    for (const auto& e : *menu) enabled.push_back(e.enabled);
    EXPECT_EQ(enabled, (std::vector<bool>{false, false, true, true, true, true, true}));
    EXPECT_EQ((*menu)[2].toggle_type, "checkmark");
    EXPECT_EQ((*menu)[2].toggle_state, 1);
    EXPECT_EQ((*menu)[0].toggle_type, "");

    // The page's quit hides the game window of a resident client; a left
    // click on the icon brings it back.
    ASSERT_TRUE(client->wait_for_output(
        "[quarnel_lib::bridge][INFO] quit requested while a relay is resident - hiding to the tray\n", 30s))
        << client->out();
    EXPECT_TRUE(game_window_becomes("unmapped")) << windows();
    EXPECT_EQ(host.activate(*item), std::nullopt);
    EXPECT_TRUE(game_window_becomes("mapped")) << windows();

    // The switch: off, and the icon stays with "Relaying: off"; on again.
    ASSERT_TRUE(click_at(host, *item, 2));
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: denied\n")) << client->out();
    auto off = host.wait_for_menu(*item, [](const auto& m) { return m.size() == 7 && m[2].toggle_state == 0; });
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)[1].label, "Relaying: off");
    ASSERT_TRUE(click_at(host, *item, 2));
    auto on = host.wait_for_menu(*item, [](const auto& m) { return m.size() == 7 && m[2].toggle_state == 1; });
    ASSERT_TRUE(on) << client->out();
    EXPECT_EQ((*on)[1].label, "Relaying: connecting\u2026");

    // Closing the game window hides it; "Open Quarnel" brings it back.
    close_game_window();
    EXPECT_TRUE(game_window_becomes("unmapped")) << windows();
    ASSERT_TRUE(click_at(host, *item, 4));
    EXPECT_TRUE(game_window_becomes("mapped")) << windows();
    EXPECT_TRUE(client->running());

    // Quit ends the program with status 0 while relaying is allowed.
    ASSERT_TRUE(click_at(host, *item, 6));
    auto status = client->wait(20s);
    ASSERT_TRUE(status) << client->out();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(client->out().find("tray: not staying resident"), std::string::npos) << client->out();
}

// The player's presence goes away while the game window is in the tray and
// comes back with it; the tray's Quit clears it before the program ends.
TEST_F(Tray, PresenceFollowsTheWindowIntoTheTrayAndQuitClearsIt) {
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    DiscordStandin discord(runtime.path() / "discord-ipc-0");
    h.set_env("XDG_RUNTIME_DIR", runtime.path().string());
    h.set_env("VEXA_DISCORD_CLIENT_ID", "123456789012345678");
    TrayHost host(h.bus_address());
    start(kAllowed, {"--js", "/=await site.visible(); vexaDesktop.setPresence({v: 1, details: 'Warming up'});"}, {},
          QUARNEL_FAST_PRESENCE);
    auto item = host.wait_for_item(30s);
    ASSERT_TRUE(item) << client->out();

    // What Discord shows now: the details, "-" for a cleared activity.
    auto shown = [&] {
        auto all = discord.activities();
        if (all.empty()) return std::string("nothing yet");
        return all.back().is_null() ? std::string("-") : all.back().value("details", "?");
    };
    auto shows = [&](const std::string& details) { return wait_until([&] { return shown() == details; }, 20s, 20ms); };
    ASSERT_TRUE(shows("Warming up")) << client->out();

    close_game_window();
    ASSERT_TRUE(game_window_becomes("unmapped")) << windows();
    EXPECT_TRUE(shows("-")) << client->out();

    ASSERT_TRUE(click_at(host, *item, 4));
    ASSERT_TRUE(game_window_becomes("mapped")) << windows();
    EXPECT_TRUE(shows("Warming up")) << client->out();

    ASSERT_TRUE(click_at(host, *item, 6));
    auto status = client->wait(20s);
    ASSERT_TRUE(status) << client->out();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(shown(), "-");
    EXPECT_NE(client->out().find("[quarnel_lib::discord][INFO] discord: presence cleared\n"), std::string::npos)
        << client->out();
}

// A first start: the user closes the game window while the consent window is
// open (not resident yet, so it closes), then allows relaying on the consent
// page. The consent window was the last window, and the icon is built in the
// same moment: the exit that its closing asks for waits for the tray host,
// which takes the icon, so the client stays. "Open Quarnel" then starts
// again from the splash, which brings up the game window.
TEST_F(Tray, AllowingWithTheGameWindowClosedKeepsTheClientAndTheTrayReopensIt) {
    TrayHost host(h.bus_address());
    start("", {"--js",
               "/public/desktop/relay-consent.html=if (!location.search.includes('choice')) {"
               " await site.go(); choose('allow'); }"});
    ASSERT_TRUE(revealed()) << client->out();
    ASSERT_TRUE(wait_until([&] { return windows().find(kConsentTitle) != std::string::npos; }, 20s)) << windows();
    close_game_window();
    ASSERT_TRUE(game_window_becomes("")) << windows();
    EXPECT_TRUE(host.items().empty());

    site->proc().kill(SIGUSR1);
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: allowed\n", 20s)) << client->out();
    auto item = host.wait_for_item(30s);
    ASSERT_TRUE(item) << client->out();
    ASSERT_TRUE(wait_until([&] { return windows().find(kConsentTitle) == std::string::npos; }, 10s)) << windows();
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(client->running()) << client->out();
    EXPECT_EQ(client->out().find("tray: not staying resident"), std::string::npos) << client->out();
    EXPECT_EQ(count(client->out(), kStaying), 1u) << client->out();

    ASSERT_TRUE(click_at(host, *item, 4));
    EXPECT_TRUE(client->wait_for_output(
        "[quarnel_lib::tray][WARN] tray: the game window is gone - starting again from the splash\n", 10s))
        << client->out();
    // The new splash probes the site, and its answer launches the game window.
    EXPECT_TRUE(
        wait_until([&] { return count(client->out(), "[quarnel_lib::bridge][INFO] version 1.41.1+4") == 2; }, 30s))
        << client->out();
    EXPECT_TRUE(game_window_becomes("mapped")) << windows() << client->out();
    EXPECT_EQ(count(client->out(), "page load finished: " + site->origin() + "/\n"), 2u) << client->out();
    EXPECT_TRUE(client->running());
}

// Relaying allowed and the game window in the tray, then the tray host goes
// for good: the client shows its game window again rather than run on with
// no window and no icon. A host that comes later gets the icon.
TEST_F(Tray, WhenTheTrayHostGoesTheHiddenGameWindowComesBack) {
    auto host = std::make_unique<TrayHost>(h.bus_address());
    start(kAllowed);
    ASSERT_TRUE(host->wait_for_item(30s)) << client->out();
    ASSERT_TRUE(revealed()) << client->out();
    close_game_window();
    ASSERT_TRUE(game_window_becomes("unmapped")) << windows();

    host.reset();
    auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(game_window_becomes("mapped")) << windows() << client->out();
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s);
    EXPECT_EQ(count(client->out(),
                    "[quarnel_lib::tray][WARN] tray: no tray host holds the icon and no window is "
                    "open - showing the game window again\n"),
              1u)
        << client->out();

    TrayHost later(h.bus_address());
    EXPECT_TRUE(later.wait_for_item(30s)) << client->out();
    EXPECT_TRUE(client->running());
}

// A record of the first wording: the toggle opens the consent window instead
// of allowing, and its tick must not claim that relaying is on.
TEST_F(Tray, TheToggleShowsNoTickWhenItOpensTheConsentWindow) {
    TrayHost host(h.bus_address());
    start(kDenied, {"--js", "/=await site.visible(); vexaDesktop.setVolunteerRelay(true);"});
    auto item = host.wait_for_item(30s);
    ASSERT_TRUE(item) << client->out();
    ASSERT_TRUE(click_at(host, *item, 2));
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: denied\n")) << client->out();
    ASSERT_TRUE(host.wait_for_menu(*item, [](const auto& m) { return m.size() == 7 && m[2].toggle_state == 0; }));

    write_file(h.config_dir() / "relay-consent.json", R"({"version":"1.41.1+4","allowed":true,"at":5})");
    ASSERT_TRUE(click_at(host, *item, 2));
    ASSERT_TRUE(client->wait_for_output("relay: consent wording changed since the last answer", 10s)) << client->out();
    ASSERT_TRUE(wait_until([&] { return windows().find(kConsentTitle) != std::string::npos; }, 20s)) << windows();
    // Read until the menu has been built after the click; then it holds.
    auto menu = host.wait_for_menu(*item, [](const auto& m) { return m.size() == 7 && m[2].toggle_state == 0; });
    ASSERT_TRUE(menu) << "the tick stayed";
    EXPECT_EQ((*menu)[1].label, "Relaying: off");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ((*host.menu(*item))[2].toggle_state, 0);
}

// Relaying allowed, so resident, but no tray host on the bus: closing the
// game window ends the client as usual, with one line saying why.
TEST_F(Tray, AResidentClientWithoutATrayHostDoesNotHoldOn) {
    start(kAllowed);
    ASSERT_TRUE(revealed()) << client->out();
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::tray][INFO] tray: created")) << client->out();
    closing_the_game_window_ends_the_client("no tray host has taken the icon)\n");
}

// The indicator library cannot be loaded (here: replaced by an empty file
// in a mount namespace of the client's own): the client runs, says why there
// is no icon, and closing the game window ends it.
TEST_F(Tray, WithoutTheIndicatorLibraryTheClientRunsWithoutAnIcon) {
    const char* lib = "/usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so.1";
    if (!std::filesystem::exists(lib)) GTEST_SKIP() << "the indicator library is not installed";
    std::string real = std::filesystem::canonical(lib).string();
    Process probe({"/usr/bin/unshare", "-m", "true"}, h.env(), h.home(), "probe");
    if (probe.wait(5s) != 0) QUARNEL_CANNOT_RUN("no mount namespace for the test");
    TrayHost host(h.bus_address());
    start(kAllowed, {},
          {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null " + real + " && exec \"$0\""});
    ASSERT_TRUE(revealed()) << client->out() << client->err();
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::tray][ERROR] tray: could not create the icon: "))
        << client->out();
    EXPECT_TRUE(host.items().empty());
    closing_the_game_window_ends_the_client("could not create the icon: ");
}

}  // namespace
}  // namespace quarnel::testing
