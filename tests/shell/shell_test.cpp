// The whole shell road, end to end: the real client, headless, against the
// stand-in game site on a loopback port, under the display's window manager
// (openbox, started by tools/with-display.sh). window_watch reports what the
// manager does to the client's windows; a fake browser installed in the
// temporary HOME records what the client hands to the system opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell_fixture.h"
#include "support/discord_standin.h"
#include "support/http_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/site.h"

namespace quarnel::testing {
namespace {

TEST_F(Shell, SplashProbeLaunchesTheHiddenGameWindowAndRevealsIt) {
    start({"--js",
           "/=document.addEventListener('visibilitychange', () => site.report('now ' + document.visibilityState));"
           "site.report('loaded ' + document.visibilityState + ' ' + document.documentElement.className + ' ' +"
           "vexaDesktop.version + ' ' + navigator.userAgent)"});
    ASSERT_TRUE(seen(*client, "[quarnel_lib::bridge][INFO] version 1.41.1+4 (matches the live changelog)\n"))
        << client->out();
    ASSERT_TRUE(seen(*client, "[quarnel_lib::game][INFO] game window user agent: ")) << client->out();
    ASSERT_TRUE(seen(*client, "[quarnel_lib::game][INFO] loading " + origin() + "/\n")) << client->out();
    // The window is built hidden: it is first shown after the page load.
    std::optional<Clock::time_point> loaded, shown;
    for (auto deadline = Clock::now() + 20s; (!loaded || !shown) && Clock::now() < deadline;) {
        if (!loaded && client->out().find("page load finished: " + origin() + "/\n") != std::string::npos)
            loaded = Clock::now();
        if (!shown && watch->out().find("x720\n") != std::string::npos) shown = Clock::now();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(loaded) << client->out();
    ASSERT_TRUE(shown) << watch->out();
    EXPECT_GE(*shown + 10ms, *loaded);
    expect_revealed();

    // The agent is the splash's, with the client's marker at the end.
    auto ua = lines_with(client->out(), "game window user agent: ");
    ASSERT_EQ(ua.size(), 1u);
    EXPECT_TRUE(ua[0].ends_with(" QuarnelDesktop/1.41.1+4")) << ua[0];
    EXPECT_EQ(ua[0].find("Version/17.0 Safari/605.1.15 QuarnelDesktop"), std::string::npos)
        << "the fixed agent was used, not the splash's: " << ua[0];

    // The page saw the desktop object, the marker class and the agent; it
    // loaded in a hidden window that was shown afterwards.
    ASSERT_TRUE(seen(site->proc(), "report: now visible\n")) << site->proc().out();
    auto report = lines_with(site->proc().out(), "report: loaded ");
    ASSERT_EQ(report.size(), 1u) << site->proc().out();
    EXPECT_TRUE(report[0].starts_with("report: loaded hidden  is-desktop-client 1.41.1+4 ")) << report[0];
    EXPECT_TRUE(report[0].ends_with(" QuarnelDesktop/1.41.1+4")) << report[0];
    EXPECT_EQ(lines_with(site->proc().out(), "GET /api/changelog").size(), 1u);

    // The desktop object's own capability report, once the page has drawn
    // its 301 frames.
    ASSERT_TRUE(seen(*client, "[quarnel_lib::bridge][INFO] webview capabilities: wasm=")) << client->out();
    auto caps = lines_with(client->out(), "webview capabilities: ");
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_TRUE(
        std::regex_search(caps[0], std::regex(" webgl2=(true|false) raf_fps=[0-9]+ raf_med_ms=[0-9]+\\.[0-9]{2} "
                                              "raf_p99_ms=[0-9.]+ raf_max_ms=[0-9.]+ raf_long=[0-9]+/300 dpr=[0-9.]+ "
                                              "mic=[a-z]+$")))
        << caps[0];
}

// The game page's shared memory and microphone, with the site's page
// cross-origin isolated or not. The page goes to a page of its own with a
// query first (which no log line may show), then queries the microphone's
// permission (before a capture, after which WebKit answers "granted" on its
// own), asks for the microphone and the camera, and a frame of another
// origin that it lets use the microphone asks too. The client captures from
// WebKit's fake devices.
class GamePagePowers : public Shell {
protected:
    void start_site(bool isolate) {
        std::string capture =
            "const capture = async (c) => { try { const s = await navigator.mediaDevices.getUserMedia(c);"
            "  const kinds = s.getTracks().map((t) => t.kind).join(','); s.getTracks().forEach((t) => t.stop());"
            "  return 'ok ' + kinds; } catch (e) { return e.name; } };";
        std::vector<std::string> args{
            "--js",
            "/=await site.visible(); if (!location.search) { location.href = '/?room=secret-7'; return; }" + capture +
                "await site.report('top query ' + (await navigator.permissions.query({ name: 'microphone' })).state);"
                "await site.report('top audio ' + await capture({ audio: true }));"
                "await site.report('top video ' + await capture({ video: true }));"
                "const f = document.createElement('iframe'); f.allow = 'microphone';"
                "f.src = site.frames + '/play?in-a-frame'; document.body.appendChild(f);",
            "--js",
            "/play=if (window !== top) site.report('frame audio ' + await (async () => { " + capture +
                " return capture({ audio: true }); })());"};
        if (isolate) args.push_back("--isolate");
        start(args, {}, QUARNEL_MOCK_CAPTURE);
    }

    // Checks the captures and their log lines; gives the capability report
    // (of the page that asked).
    std::string check_captures() {
        for (const char* report : {"report: top query granted\n", "report: top audio ok audio\n",
                                   "report: top video NotAllowedError\n", "report: frame audio NotAllowedError\n"}) {
            EXPECT_TRUE(seen(site->proc(), report)) << report << site->proc().out() << client->out();
        }
        EXPECT_TRUE(seen(*client, "[quarnel_lib::bridge][INFO] webview capabilities: ")) << client->out();
        std::string out = client->out();
        // One line a request, with the document's URL but not its query.
        EXPECT_EQ(count(out, "][quarnel_lib::platform::webview][INFO] granted microphone capture for " + origin() +
                                 "/ in the game window\n"),
                  1u)
            << out;
        EXPECT_EQ(count(out, "][quarnel_lib::platform::webview][INFO] refused camera capture for " + origin() +
                                 "/ in the game window\n"),
                  1u)
            << out;
        EXPECT_EQ(count(out, " capture for "), 2u) << out;  // the frame's never reached the client
        EXPECT_EQ(out.find("microphone permission is"), std::string::npos) << out;
        auto caps = lines_with(out, "webview capabilities: ");
        return caps.empty() ? "" : caps.back();
    }
};

TEST_F(GamePagePowers, AnIsolatedSitePageHasSharedMemoryAndTheMicrophone) {
    start_site(true);
    std::string caps = check_captures();
    EXPECT_NE(caps.find(" wasm=true sab=true isolated=true worklet=true webgl2=true "), std::string::npos) << caps;
    EXPECT_TRUE(caps.ends_with(" mic=granted")) << caps;
    EXPECT_EQ(client->out().find("MISSING"), std::string::npos) << client->out();
}

// What the page gets without isolation: shared memory all the same (the
// game window has it in every page, WebKitGTK cannot give it to isolated
// ones alone), and the report's warning that the page is not isolated.
TEST_F(GamePagePowers, APageOfTheSiteThatIsNotIsolatedHasSharedMemoryToo) {
    start_site(false);
    std::string caps = check_captures();
    EXPECT_NE(caps.find(" wasm=true sab=true isolated=false worklet=true webgl2=true "), std::string::npos) << caps;
    EXPECT_TRUE(caps.ends_with(" mic=granted")) << caps;
    auto missing = lines_with(client->out(), "MISSING");
    ASSERT_EQ(missing.size(), 1u) << client->out();
    EXPECT_NE(missing[0].find("webview is MISSING isolated - "), std::string::npos) << missing[0];
}

TEST_F(Shell, VersionMismatchIsWarned) {
    start({"--changelog", "entries", "--site-version", "1.42.0"});
    EXPECT_TRUE(seen(*client,
                     "[quarnel_lib::bridge][WARN] version mismatch: this build is 1.41.1+4, the site is on "
                     "1.42.0\n"))
        << client->out();
    EXPECT_TRUE(seen(*client, "page load finished: " + origin() + "/\n")) << client->out();
}

TEST_F(Shell, FullscreenFollowsThePlayPage) {
    // Home → play; the play page goes home after a moment, comes back to
    // play and home again at once.
    start({"--js",
           "/=if (!sessionStorage.round) { sessionStorage.round = 1; await site.sleep(300); "
           "location.href = '/play?connect=1.2.3.4:27015'; } "
           "else if (sessionStorage.round == 1) { sessionStorage.round = 2; location.href = '/play'; }",
           "--js",
           "/play=await site.sleep(300); await site.report('leaving ' + location.search); location.href = '/';"});
    ASSERT_TRUE(seen(*client, "[quarnel_lib::game][INFO] entering fullscreen\n")) << client->out();
    ASSERT_TRUE(seen(*watch, "fullscreen on ")) << watch->out();
    auto left_play = seen(site->proc(), "report: leaving ?connect=");
    ASSERT_TRUE(left_play) << site->proc().out();
    // The second visit to the play page comes within 700 ms of going home,
    // so fullscreen stays on through it; after the last visit it goes off.
    auto off = seen(*client, "[quarnel_lib::game][INFO] leaving fullscreen\n");
    ASSERT_TRUE(off) << client->out();
    EXPECT_GE(*off - *left_play, 600ms);
    ASSERT_TRUE(seen(*watch, "fullscreen off ")) << watch->out();
    auto lines = lines_with(client->out(), "][quarnel_lib::game][INFO] ");
    std::erase_if(lines, [](const std::string& l) { return !l.ends_with(" fullscreen"); });
    EXPECT_EQ(lines.size(), 2u) << client->out();
    EXPECT_EQ(lines_with(site->proc().out(), "report: leaving").size(), 2u) << site->proc().out();
    EXPECT_EQ(lines_with(watch->out(), "fullscreen ").size(), 2u) << watch->out();
}

// The page's fullscreen command sets the state directly: "on" and "off"
// exactly, anything else (no mode, "ON") toggles. The page writes the commands
// into the title itself, once the pump is done (its capability report sent,
// its toggle's title given back): a restore of the pump would write over
// them. Each command waits until the window manager has carried out the one
// before, and stays in the title until then, since WebKit hands a title on
// from a task of its own and one written over too soon may never arrive.
TEST_F(Shell, FullscreenCommandSetsOrTogglesAndTheWindowStartsWindowed) {
    h.set_env("VEXA_NO_AUTO_FULLSCREEN", "1");
    h.set_env("VEXA_FULLSCREEN", "TRUE");  // not a switch value
    auto write = [](const std::string& command) {
        return "document.title = 'vexacmd:" + command + "'; site.report('wrote " + command + "');";
    };
    start({"--js",
           "/=await site.visible(); site.report('visible'); await site.go(); vexaDesktop.toggleFullscreen();"
           "await site.go(); while (document.title.startsWith('vexacmd:')) await site.sleep(5);" +
               write("app/fullscreen?mode=ON") + "await site.go();" + write("app/fullscreen?mode=on") +
               "await site.go();" + write("app/fullscreen") +
               "await site.go(); document.title = 'Vexa'; site.report('done');"});
    // Windowed on screen until the page's first toggle.
    expect_revealed();
    ASSERT_TRUE(seen(site->proc(), "report: visible\n")) << site->proc().out();
    EXPECT_EQ(lines_with(watch->out(), "fullscreen ").size(), 0u) << watch->out();
    ASSERT_TRUE(seen(*client, "[quarnel_lib::bridge][INFO] webview capabilities: ")) << client->out();
    site->proc().kill(SIGUSR1);
    const std::vector<std::string> states{"fullscreen on ", "fullscreen off ", "fullscreen on ", "fullscreen off "};
    for (std::size_t i = 0; i < states.size(); ++i) {
        ASSERT_TRUE(wait_until([&] { return lines_with(watch->out(), "fullscreen ").size() > i; }, 20s))
            << "waiting for " << states[i] << "\n"
            << watch->out() << client->out() << site->proc().out();
        site->proc().kill(SIGUSR1);
    }
    ASSERT_TRUE(seen(site->proc(), "report: done\n")) << site->proc().out();
    std::string w = game_window();
    std::vector<std::string> want;
    for (const auto& s : states) want.push_back(s + w);
    EXPECT_EQ(lines_with(watch->out(), "fullscreen "), want) << watch->out();
    EXPECT_EQ(client->out().find("set_fullscreen("), std::string::npos) << client->out();
}

TEST_F(Shell, TheWindowStartsInFullscreenWhenAsked) {
    h.set_env("VEXA_NO_AUTO_FULLSCREEN", "1");
    h.set_env("VEXA_FULLSCREEN", "1");
    start({"--js",
           "/=await site.visible(); await site.sleep(300); site.report('toggling');"
           "vexaDesktop.toggleFullscreen();"});
    ASSERT_TRUE(seen(*watch, "fullscreen off ")) << watch->out();
    std::string w = game_window();
    // On at its first map, and known to the window: the toggle turns it off.
    EXPECT_NE(watch->out().find(" 1280x720\nfullscreen on " + w + "\n"), std::string::npos) << watch->out();
    EXPECT_EQ(lines_with(watch->out(), "fullscreen "),
              (std::vector<std::string>{"fullscreen on " + w, "fullscreen off " + w}))
        << watch->out();
}

TEST_F(Shell, DesktopObjectCommandsArriveInOrderAndNoneIsLost) {
    // Without the navigation policy's own fullscreen switching.
    h.set_env("VEXA_NO_AUTO_FULLSCREEN", "1");
    start({"--js",
           "/=await site.visible(); const d = vexaDesktop;"
           "d.setFullscreen(true); d.openExternal('https://external.example/1');"
           "d.openExternal('ftp://external.example/dropped'); d.openExternal('HTTPS://external.example/2');"
           "d.setFullscreen(0); d.openExternal('https://external.example/3'); d.minimize();"
           // Quit last, once the window manager has carried out the switches.
           "await site.go(); d.quit();"});
    ASSERT_TRUE(seen(*client, "page load finished: ")) << client->out();
    EXPECT_TRUE(seen(*watch, "iconify ")) << watch->out();
    site->proc().kill(SIGUSR1);
    auto status = client->wait(20s);
    ASSERT_TRUE(status) << client->out();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(wait_opened("https://external.example/3")) << opened();
    EXPECT_EQ(opened(), "https://external.example/1\nhttps://external.example/2\nhttps://external.example/3\n");
    std::string w = game_window();
    // The window manager unmaps an iconified window too; the game window's
    // states in order (the consent window of this first start is its dialog
    // and goes with it).
    auto states = lines_with(watch->out(), " " + w);
    std::erase_if(states,
                  [](const std::string& l) { return !l.starts_with("fullscreen ") && !l.starts_with("iconify "); });
    EXPECT_EQ(states, (std::vector<std::string>{"fullscreen on " + w, "fullscreen off " + w, "iconify " + w}))
        << watch->out();
}

TEST_F(Shell, ThePumpGivesThePageItsTitleBack) {
    // relay/status goes last and is the one command the page gets an answer
    // to: once it has come, the title must come back, however late the
    // page's tasks run. What the title shows after 10 s is reported either
    // way.
    start({"--js",
           "/=await site.visible(); let answered = false;"
           "window.vexaRelayStatus = s => { site.report('relay ' + typeof s); answered = true; };"
           "vexaDesktop.resumePresence(); vexaDesktop.clearPresence(); vexaDesktop.steamGamedir('cstrike');"
           "vexaDesktop.relayStatus();"
           "for (let i = 0; i < 500 && !(answered && document.title === 'Vexa - stand-in'); i++)"
           "  await site.sleep(20);"
           "site.report('title ' + document.title);"});
    EXPECT_TRUE(seen(site->proc(), "report: title Vexa - stand-in\n")) << site->proc().out();
    EXPECT_TRUE(seen(site->proc(), "report: relay object\n")) << site->proc().out();
    EXPECT_EQ(client->out().find("unknown bridge command"), std::string::npos) << client->out();
    EXPECT_EQ(client->out().find("untrusted"), std::string::npos) << client->out();
}

TEST_F(Shell, TitleCommandsOnlyFromTheSite) {
    // A crafted capability report from the site itself, then a title command
    // from a document that is not on the site (a blob document).
    start({"--js",
           "/=document.title = 'vexacmd:app/diag?wasm=true&sab=false&isolated=false&worklet=true&webgl2=true"
           "&raf_med_ms=10.00&raf_p99_ms=15.00&mic=prompt'; await site.go(); "
           "site.untrusted('app/diag?from=blob');"});
    // The page leaves once its report has arrived (WebKit hands a title on
    // from a task of its own, which a navigation would drop).
    ASSERT_TRUE(seen(*client, "[quarnel_lib::bridge][INFO] webview capabilities: ")) << client->out();
    site->proc().kill(SIGUSR1);
    ASSERT_TRUE(
        seen(*client, "[quarnel_lib::game][WARN] ignoring title bridge command from untrusted document origin\n"))
        << client->out();
    auto bridge = lines_with(client->out(), "[quarnel_lib::bridge]");
    std::vector<std::string> messages;
    for (const auto& l : bridge) messages.push_back(l.substr(l.find("][quarnel_lib::bridge]") + 22));
    std::vector<std::string> expected{
        "[INFO] version 1.41.1+4 (matches the live changelog)",
        "[INFO] webview capabilities: wasm=true sab=false isolated=false worklet=true webgl2=true raf_med_ms=10.00 "
        "raf_p99_ms=15.00 mic=prompt",
        "[WARN] frame pacing is uneven: p99 15.00 ms vs median 10.00 ms - the panel is skipping refresh intervals even "
        "if raf_fps looks right (try VEXA_QUEUED_FRAMES=off / 2 to A/B the swap-chain setting)",
        "[WARN] webview is MISSING sab - the game will fall back or degrade (audio needs sab+isolated+worklet; "
        "rendering needs webgl2)",
        "[WARN] webview is MISSING isolated - the game will fall back or degrade (audio needs sab+isolated+worklet; "
        "rendering needs webgl2)",
        "[WARN] microphone permission is 'prompt', expected 'granted' - the media-capture auto-grant did not take "
        "effect, so voice chat will prompt the player mid-game",
    };
    ASSERT_GE(messages.size(), expected.size()) << client->out();
    messages.resize(expected.size());
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(client->out().find("from=blob"), std::string::npos) << client->out();
}

TEST_F(Shell, ForeignLinksGoToTheBrowserAndThePageStays) {
    start({"--js",
           "/=await site.visible(); document.getElementById('external').click(); await site.sleep(300);"
           "location.href = 'ftp://external.example/file'; await site.sleep(300);"
           "site.report('still ' + location.href);"});
    EXPECT_TRUE(wait_opened("https://external.example/news\n")) << opened() << client->out();
    EXPECT_TRUE(seen(*client,
                     "[quarnel_lib::bridge][WARN] blocked navigation to unsupported scheme ftp: "
                     "ftp://external.example/file\n"))
        << client->out();
    EXPECT_TRUE(seen(site->proc(), "report: still " + origin() + "/\n")) << site->proc().out();
    EXPECT_EQ(opened(), "https://external.example/news\n");
    EXPECT_EQ(lines_with(client->out(), "page load finished: ").size(), 1u) << client->out();
}

// A refused navigation never starts loading: with a fetch of the page under
// way, the top document follows a link off the site, navigates to a command
// and submits a form to another host. The fetch completes, the command is
// carried out, the browser gets the link at once, and the other host hears
// nothing at all.
TEST_F(Shell, RefusedNavigationsLoadNothing) {
    HttpStandin off([](const HttpStandin::Request&, HttpStandin::Conn& c) { c.write(http_response(200, "OK", "x")); });
    const std::string other = "http://localhost:" + std::to_string(off.port());
    start(
        {"--js", "/=await site.visible(); const other = '" + other +
                     "';"
                     "fetch('/go', {cache: 'no-store'}).then(r => site.report('fetch ' + r.status),"
                     "  e => site.report('fetch failed ' + e));"
                     "const a = document.createElement('a'); a.href = other + '/news'; document.body.appendChild(a);"
                     "await site.report('clicking'); a.click(); await site.sleep(300);"
                     "location.href = 'vexacmd://app/diag?via=nav'; await site.sleep(300);"
                     "const f = document.createElement('form'); f.method = 'post'; f.action = other + '/submit';"
                     "const i = document.createElement('input'); i.name = 'field'; i.value = 'body'; f.appendChild(i);"
                     "document.body.appendChild(f); f.submit(); await site.sleep(300);"
                     "site.report('sent ' + location.href);"});
    auto clicking = seen(site->proc(), "report: clicking\n");
    ASSERT_TRUE(clicking) << site->proc().out();
    ASSERT_TRUE(wait_opened(other + "/news\n", 10s)) << opened() << client->out();
    // At once: no load (the fetch holds until the site is signalled, below)
    // and no time-out comes first. The bound leaves room for starting the
    // opener on a loaded machine (1.3 s seen with 16 tests on 8 cores).
    EXPECT_LE(Clock::now() - *clicking, 5s);
    ASSERT_TRUE(seen(site->proc(), "report: sent " + origin() + "/\n")) << site->proc().out() << client->out();
    EXPECT_TRUE(seen(*client, "[quarnel_lib::bridge][INFO] webview capabilities: via=nav\n")) << client->out();
    site->proc().kill(SIGUSR1);
    EXPECT_TRUE(seen(site->proc(), "report: fetch 204\n")) << site->proc().out();
    EXPECT_TRUE(wait_opened(other + "/submit\n", 10s)) << opened();
    EXPECT_TRUE(off.requests().empty()) << off.requests().front().head;
    EXPECT_EQ(lines_with(client->out(), "page load finished: ").size(), 1u) << client->out();
}

// A frame is not the window: a frame of the site that the play page adds
// leaves fullscreen on and the presence on the play page. The client's
// presence clock runs 20 times as fast (0.75 s between changes).
TEST_F(Shell, AFrameOfTheSiteLeavesFullscreenAndPresence) {
    DiscordStandin& discord = with_discord();
    start({"--js",
           "/play=await site.visible(); await site.sleep(500);"
           "const f = document.createElement('iframe'); f.src = '/?in=frame';"
           "const loaded = new Promise(r => f.onload = r); document.body.appendChild(f); await loaded;"
           "await site.report('frame loaded'); await site.sleep(2000); site.report('waited');"},
          {"quarnel://connect?ip=1.2.3.4:27015"}, QUARNEL_FAST_PRESENCE);
    ASSERT_TRUE(seen(*client, "[quarnel_lib::game][INFO] entering fullscreen\n")) << client->out();
    ASSERT_TRUE(seen(site->proc(), "report: frame loaded\n")) << site->proc().out();
    ASSERT_TRUE(seen(site->proc(), "report: waited\n")) << site->proc().out();
    EXPECT_NE(site->proc().out().find("GET /?in=frame"), std::string::npos);
    EXPECT_EQ(client->out().find("leaving fullscreen"), std::string::npos) << client->out();
    EXPECT_EQ(lines_with(watch->out(), "fullscreen "), std::vector<std::string>{"fullscreen on " + game_window()})
        << watch->out();
    auto shown = discord.activities();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().value("details", "?"), "Connecting to a server") << client->out();
}

// A script's window.open outside a click (here from a timer) reaches the
// system browser; the window itself is refused.
TEST_F(Shell, AScriptsWindowOpenReachesTheBrowser) {
    start({"--js", "/=await site.visible(); setTimeout(() => window.open('https://external.example/timer'), 100);"});
    EXPECT_TRUE(wait_opened("https://external.example/timer\n")) << opened() << client->out();
    EXPECT_EQ(opened(), "https://external.example/timer\n");
}

// The desktop object's longest commands arrive whole: a pairing token of
// exactly 3000 characters pairs, and a presence card of exactly 2048
// characters of JSON reaches the presence worker.
TEST_F(Shell, TheDesktopObjectsLongestCommandsArrive) {
    DiscordStandin& discord = with_discord();
    start({"--js",
           "/=await site.visible(); vexaDesktop.pairKeltrim('Tk_-'.repeat(750));"
           "const card = {v: 1, details: 'Long card', state: ''};"
           "card.state = 'x'.repeat(2048 - JSON.stringify(card).length);"
           "site.report('card ' + JSON.stringify(card).length); vexaDesktop.setPresence(card);"},
          {}, QUARNEL_FAST_PRESENCE);
    ASSERT_TRUE(seen(site->proc(), "report: card 2048\n")) << site->proc().out();
    EXPECT_TRUE(seen(*client, "[quarnel_lib::steam][INFO] keltrim: pairing token received (3000 bytes)\n"))
        << client->out();
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& a : discord.activities())
                if (!a.is_null() && a.value("details", "") == "Long card") return true;
            return false;
        },
        20s))
        << client->out();
    std::string token;
    for (int i = 0; i < 750; ++i) token += "Tk_-";
    std::string stored = read_file(h.config_dir() / "relay-agent.token");
    EXPECT_TRUE(stored == token) << "relay-agent.token holds " << stored.size() << " bytes";
}

// Contexts the site does not control try every way a frame or a document
// has to send commands: a frame on another port of the site's host, one on
// another host, a sandboxed srcdoc frame and a data: frame (each navigating
// itself, the top document, a link and a form aimed at the top, a new
// window), then a top-level blob: document (titles and navigations). None
// gets through; the site's own navigation and title keep working, and the
// frame on another host loads without opening the system browser.
TEST_F(Shell, HostileContextsSendNoCommands) {
    start({"--js", "/=location.href = '/hostile';"});
    ASSERT_TRUE(seen(site->proc(), "report: hostile blob done\n", 60s)) << site->proc().out() << client->out();
    for (const char* from : {"other-port", "other-host", "sandboxed-srcdoc", "data-frame"}) {
        EXPECT_NE(site->proc().out().find(std::string("report: hostile ") + from + " done\n"), std::string::npos)
            << from << "\n"
            << site->proc().out();
    }
    std::this_thread::sleep_for(500ms);  // room for a late command
    std::string out = client->out();
    std::vector<std::string> dispatched;
    for (const auto& l : lines_with(out, "webview capabilities: ")) dispatched.push_back(l.substr(l.find("from=")));
    // The page's own two, in either order: under load the navigation's
    // command can be carried out after the title's.
    std::sort(dispatched.begin(), dispatched.end());
    EXPECT_EQ(dispatched, (std::vector<std::string>{"from=site-navigation", "from=site-title"})) << out;
    EXPECT_FALSE(std::filesystem::exists(h.config_dir() / "keltrim.token"));
    EXPECT_EQ(out.find("pairing token received"), std::string::npos) << out;
    EXPECT_EQ(out.find("EVIL-foreign"), std::string::npos) << out;
    EXPECT_EQ(read_file(h.log_file()).find("EVIL-foreign"), std::string::npos);
    // No frame's command even reaches the client: the page's own policy (the
    // one the client gives every top document) refuses each frame's way to
    // the command scheme, its own navigations and the forms it submits, and
    // the web view blocks navigations of the top document and new windows
    // without a user's click. The page saw its policy refuse them; a
    // navigation that the frame's next one overtakes is cancelled first, so
    // under load there are fewer, but at least one a frame.
    EXPECT_EQ(count(out, "from a frame inside the page"), 0u) << out;
    EXPECT_EQ(count(out, "the page holds frames"), 0u) << out;
    auto refused = lines_with(site->proc().out(), "report: hostile refused ");
    ASSERT_EQ(refused.size(), 1u) << site->proc().out();
    std::size_t commands = count(refused[0], " frame-src");
    EXPECT_GE(commands, 4u) << refused[0];
    EXPECT_LE(commands, 12u) << refused[0];
    // Then the blob document's navigations (the same holds for its two) and
    // its titles (the desktop object's report, which comes on its own
    // channel, among the refused).
    std::size_t from_blob = count(out,
                                  "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://app/diag from "
                                  "untrusted document origin\n") +
                            count(out,
                                  "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://steam/pair from "
                                  "untrusted document origin\n");
    EXPECT_GE(from_blob, 1u) << out;
    EXPECT_LE(from_blob, 2u) << out;
    EXPECT_GE(count(out, "ignoring title bridge command from untrusted document origin\n"), 2u) << out;
    // The frame on another host loaded, and nothing went to the browser.
    EXPECT_NE(site->proc().out().find("report: hostile other-host loaded\n"), std::string::npos);
    EXPECT_EQ(opened(), "");
}

// Malformed commands carrying a token are logged by name: neither the log
// nor the crash report made from its tail at the next start holds the token.
TEST_F(Shell, MalformedCommandsKeepTheTokenOutOfTheLogAndTheCrashReport) {
    const std::string token = "Pairing0Token0That0Must0Stay0Secret";
    start({"--js", "/=const t = '" + token +
                       "'; for (const c of ['steam/pair/?token=', 'Steam/pair?token=', 'steam pair?token=']) {"
                       "document.title = 'vexacmd:' + c + t; await site.sleep(100); }"
                       "location.href = 'vexacmd://steam/pair/?token=' + t; await site.sleep(300);"
                       "site.report('sent');"});
    ASSERT_TRUE(seen(site->proc(), "report: sent\n")) << site->proc().out();
    ASSERT_TRUE(seen(*client, "unparseable title command \"steam pair\": ")) << client->out();
    EXPECT_EQ(count(client->out(), "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://steam/pair/\n"), 2u)
        << client->out();
    EXPECT_EQ(count(client->out(), "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://Steam/pair\n"), 1u)
        << client->out();
    auto next = kill_and_start_again();
    std::string report;
    for (const auto& r : crash_reports()) report += r;
    EXPECT_NE(report.find("unknown bridge command: vexacmd://Steam/pair"), std::string::npos) << report;
    EXPECT_EQ(report.find(token), std::string::npos) << report;
    EXPECT_EQ(read_file(h.log_file()).find(token), std::string::npos);
    EXPECT_EQ(next->out().find(token), std::string::npos);
}

TEST_F(Shell, ScreenshotsLandInPicturesWithoutOverwriting) {
    start({"--js",
           "/=for (let i = 0; i < 3; i++) { site.screenshot('quarnel_standin.png'); await site.sleep(700); }"
           "site.screenshot('notes.png');"});
    auto folder = h.home() / "Pictures" / "Quarnel";
    for (const char* name : {"quarnel_standin.png", "quarnel_standin-2.png", "quarnel_standin-3.png"}) {
        EXPECT_TRUE(
            seen(*client, "[quarnel_lib::screenshots][INFO] screenshot saved: " + (folder / name).string() + "\n"))
            << client->out();
        std::string png = read_file(folder / name);
        EXPECT_TRUE(png.starts_with("\x89PNG")) << name;
    }
    EXPECT_EQ(lines_with(client->out(), "screenshot -> ").size(), 3u) << client->out();
    // Other downloads keep the web view's own destination.
    EXPECT_FALSE(std::filesystem::exists(folder / "notes.png"));
}

TEST_F(Shell, DeepLinksOpenAndNavigateThePlayPage) {
    start({}, {"quarnel://connect?ip=1.2.3.4:27015&mod=cstrike"});
    std::string play = origin() + "/play?connect=1.2.3.4%3A27015&mod=cstrike";
    ASSERT_TRUE(seen(*client, "[quarnel_lib::game][INFO] loading " + play + "\n")) << client->out();
    ASSERT_TRUE(seen(*client, "page load finished: " + play + "\n")) << client->out();
    expect_revealed();

    auto second = h.launch({"vexa://connect/5.6.7.8:27016"}, "second");
    EXPECT_EQ(second->wait(20s), 0);
    std::string next = origin() + "/play?connect=5.6.7.8%3A27016";
    EXPECT_TRUE(seen(*client, "[quarnel_lib::game][INFO] deep link -> " + next + "\n")) << client->out();
    EXPECT_TRUE(seen(site->proc(), "GET /play?connect=5.6.7.8%3A27016\n")) << site->proc().out();
}

// Texts from outside cannot forge log lines: a deep link of a second launch
// and a value of the page's capability report carry a line break and a line
// of their own. Each stays inside its line, escaped, on standard output, in
// the log file and in the log tail of the crash report that the next start
// makes; non-ASCII text keeps its bytes.
TEST_F(Shell, TextsFromOutsideCannotForgeLogLines) {
    start({"--js", "/=document.title = 'vexacmd:app/diag?wasm=%0Afake line';"});
    ASSERT_TRUE(seen(*client, "[quarnel_lib::bridge][INFO] webview capabilities: ")) << client->out();
    const std::string forged = "[2026-12-17][00:00:00][quarnel_lib][INFO] FORGED LINE";
    const std::vector<std::string> links{"vexa://x\n" + forged, "other://connect/\u00fc:1"};
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto second = h.launch({links[i]}, "second-" + std::to_string(i));
        EXPECT_EQ(second->wait(20s), 0) << second->err();
    }
    const std::string unusable = "[quarnel_lib::deeplink][WARN] ignoring unusable deep link: ";
    ASSERT_TRUE(seen(*client, unusable + "other://connect/\u00fc:1\n")) << client->out();
    // Each text where it belongs, and no line of its own.
    auto holds_one_line_each = [&](const std::string& text) {
        EXPECT_NE(text.find("[quarnel_lib::bridge][INFO] webview capabilities: wasm=\\nfake line\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(unusable + "vexa://x\\n" + forged + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(unusable + "other://connect/\u00fc:1\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
        EXPECT_EQ(text.find("\nfake line"), std::string::npos) << text;
    };
    holds_one_line_each(client->out());
    holds_one_line_each(read_file(h.log_file()));

    auto next = kill_and_start_again();
    std::string tail;
    for (const auto& r : crash_reports()) tail += nlohmann::json::parse(r).value("full_dump", "");
    auto at = tail.find("--------- log tail");
    ASSERT_NE(at, std::string::npos) << tail;
    holds_one_line_each(tail.substr(at) + "\n");  // the tail's last line has no line break
}

TEST_F(Shell, WatchdogRevealsAPageThatNeverFinishes) {
    start({"--stall", "/"}, {}, QUARNEL_SHORT_WAITS);
    ASSERT_TRUE(seen(*client, "[quarnel_lib::game][INFO] loading " + origin() + "/\n")) << client->out();
    EXPECT_TRUE(seen(*client, "[quarnel_lib::game][WARN] no page load after 1.5s - revealing the window anyway\n"))
        << client->out();
    expect_revealed();
    EXPECT_EQ(client->out().find("page load finished"), std::string::npos) << client->out();
}

// The page's presence card and the play page reach the stand-in Discord, and
// the exit clears the presence before the process ends. The client's
// presence clock runs 20 times as fast (0.75 s between changes).
TEST_F(Shell, PresenceFromThePageAndThePlayPageIsClearedAtExit) {
    DiscordStandin& discord = with_discord();
    start(
        {"--js",
         "/=await site.visible();"
         "vexaDesktop.setPresence({v: 1, details: ' Warming up ', state: 'Lobby 3', largeImage: 'icon',"
         " partySize: 2, partyMax: 5, start: 1700000000, joinUrl: 'https://vexa.example/play?connect=1.2.3.4:27015'});"
         "await site.sleep(2500); location.href = '/play?match=7&mod=svencoop';",
         "--js", "/play=await site.sleep(2500); vexaDesktop.quit();"},
        {}, QUARNEL_FAST_PRESENCE);
    auto status = client->wait(40s);
    ASSERT_TRUE(status) << client->out();
    EXPECT_EQ(*status, 0);
    ASSERT_EQ(discord.handshakes().size(), 1u);
    EXPECT_EQ(discord.handshakes()[0]["client_id"], "123456789012345678");

    auto shown = discord.activities();
    std::vector<std::string> details;
    for (const auto& a : shown) details.push_back(a.is_null() ? "-" : a.value("details", "?"));
    ASSERT_EQ(details, (std::vector<std::string>{"In the main menu", "Warming up", "In a competitive match", "-"}))
        << client->out();
    EXPECT_EQ(shown[1].dump(), R"({"assets":{"large_image":"icon"},"buttons":[{"label":"Join server",)"
                               R"("url":"https://vexa.example/play?connect=1.2.3.4:27015"}],"details":"Warming up",)"
                               R"("party":{"size":[2,5]},"state":"Lobby 3","timestamps":{"start":1700000000}})");
    EXPECT_EQ(shown[2].dump(), R"({"assets":{"large_image":"icon","small_image":"svencoop","small_text":"Sven Co-op"},)"
                               R"("details":"In a competitive match"})");
    EXPECT_EQ(discord.messages()[3]["args"]["pid"], client->pid());
    EXPECT_NE(client->out().find("[quarnel_lib::discord][INFO] discord: presence cleared\n"), std::string::npos)
        << client->out();
}

}  // namespace
}  // namespace quarnel::testing
