#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "platform/app.h"
#include "shell/state.h"
#include "support/app_fixture.h"

namespace quarnel::bridge {
namespace {

using namespace std::chrono_literals;

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Url U(std::string_view text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : *Url::parse("vexacmd://invalid/");
}

using testing::ScopedEnv;

TEST(Query, FirstDecodedPairWins) {
    struct Case {
        const char* url;
        const char* key;
        std::optional<std::string> expected;
    } cases[] = {
        {"vexacmd://app/open?url=a&url=b", "url", "a"},
        {"vexacmd://app/open?%75rl=x", "url", "x"},  // the key is compared decoded
        {"vexacmd://presence/set?p=a+b", "p", "a b"},
        {"vexacmd://app/open?url=https%3A%2F%2Fx.test%2F", "url", "https://x.test/"},
        {"vexacmd://app/open?url=", "url", ""},
        {"vexacmd://app/open?url", "url", ""},
        {"vexacmd://app/open?urls=x", "url", std::nullopt},
        {"vexacmd://app/open", "url", std::nullopt},
        {"vexacmd://app/open?URL=x", "url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(query(U(c.url), c.key), c.expected) << c.url;
}

TEST(Query, NumberReadsOnlyTheFirstValue) {
    struct Case {
        const char* query;
        std::optional<double> expected;
    } cases[] = {
        {"n=10.00", 10.0},
        {"n=-2.5", -2.5},
        {"n=%2B1.5", 1.5},
        {"n=1e3", 1000.0},
        {"n=.5", 0.5},
        {"n=abc", std::nullopt},
        {"n=", std::nullopt},
        {"n=1.5ms", std::nullopt},
        {"n=x&n=2", std::nullopt},
        {"n=2&n=x", 2.0},
        {"m=2", std::nullopt},
        {"n=+", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_number(U(std::string("vexacmd://app/diag?") + c.query), "n"), c.expected) << c.query;
    }
}

TEST(Query, DiagnosticPairsKeepOrderAndDecode) {
    EXPECT_EQ(diagnostic_pairs(U("vexacmd://app/diag?b=1&a=x+y&flag&c=%3D")),
              (std::vector<std::string>{"b=1", "a=x y", "flag=", "c=="}));
    EXPECT_TRUE(diagnostic_pairs(U("vexacmd://app/diag")).empty());
}

TEST(RelayStatus, DeliveryScriptCarriesTheJsonUnchanged) {
    EXPECT_EQ(relay_status_script(R"({"a":"</script>"})"),
              R"(window.vexaRelayStatus && window.vexaRelayStatus({"a":"</script>"}))");
}

TEST(TrustTest, BuiltInSiteTrustsItsBareAndWwwHostsOnly) {
    ScopedEnv origin("VEXA_ORIGIN", std::nullopt);
    std::string bare(config::default_host());
    struct Case {
        std::string host;
        bool trusted;
    } cases[] = {
        {bare, true},
        {"www." + bare, true},
        {upper(bare) + ".", true},
        {bare + "..", true},
        {"play." + bare, false},  // a subdomain the navigation policy allows
        {"www.www." + bare, false},
        {"evil" + bare, false},
        {"127.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_document_host(c.host), c.trusted) << c.host;
}

TEST(TrustTest, OverridingOriginTrustsExactlyItsHost) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080/");
    std::string bare(config::default_host());
    struct Case {
        std::string host;
        bool trusted;
    } cases[] = {
        {"127.0.0.1", true}, {"127.0.0.1.", true}, {"localhost", false}, {bare, false}, {"www." + bare, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_document_host(c.host), c.trusted) << c.host;

    ScopedEnv other("VEXA_ORIGIN", "https://Games.Test");
    EXPECT_TRUE(is_trusted_document_host("games.test"));
    EXPECT_TRUE(is_trusted_document_host("GAMES.TEST."));
    EXPECT_FALSE(is_trusted_document_host("www.games.test"));
}

// The dispatcher and the title hook with an application handle (no event
// loop) and the log captured in a file.
using Dispatch = testing::AppTest;

TEST_F(Dispatch, UnknownCommandsAreLoggedAndNearMissesAreNotTheirCommand) {
    for (const char* url : {"vexacmd://APP/quit", "vexacmd://app/Quit", "vexacmd://app/quit/", "vexacmd://game/quit",
                            "vexacmd:app/quit", "vexacmd://app/"}) {
        handle_command(*app, U(url));
    }
    auto l = log_lines();
    ASSERT_EQ(l.size(), 6u) << log_text();
    EXPECT_EQ(l[0], "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://APP/quit");
    EXPECT_EQ(l[1], "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://app/Quit");
    EXPECT_EQ(l[2], "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://app/quit/");
    EXPECT_EQ(l[3], "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://game/quit");
    EXPECT_EQ(l[4], "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd:app/quit");
    EXPECT_EQ(l[5], "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://app/");
}

TEST_F(Dispatch, KnownCommandsWithoutTheirArgumentOrWindowDoNothing) {
    for (const char* url :
         {"vexacmd://app/open", "vexacmd://app/minimize", "vexacmd://app/fullscreen?mode=on", "vexacmd://boot/drag",
          "vexacmd://boot/minimize", "vexacmd://steam/gamedir", "vexacmd://steam/pair", "vexacmd://relay/set",
          "vexacmd://relay/status", "vexacmd://presence/set", "vexacmd://presence/clear", "vexacmd://presence/resume",
          "vexacmd://app//diag"}) {
        handle_command(*app, U(url));
    }
    // Only app//diag (leading slashes go) says anything: its capabilities line.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"[quarnel_lib::bridge][INFO] webview capabilities: "}));
}

TEST_F(Dispatch, CapabilityReportWarnings) {
    struct Case {
        const char* query;
        std::vector<std::string> lines;
    } cases[] = {
        {"wasm=true&sab=false&isolated=false&worklet=true&webgl2=true&mic=prompt",
         {"[INFO] webview capabilities: wasm=true sab=false isolated=false worklet=true webgl2=true mic=prompt",
          "[WARN] webview is MISSING sab - the game will fall back or degrade (audio needs sab+isolated+worklet; "
          "rendering needs webgl2)",
          "[WARN] webview is MISSING isolated - the game will fall back or degrade (audio needs "
          "sab+isolated+worklet; rendering needs webgl2)",
          "[WARN] microphone permission is 'prompt', expected 'granted' - the media-capture auto-grant did not take "
          "effect, so voice chat will prompt the player mid-game"}},
        {"raf_med_ms=10.00&raf_p99_ms=15.00",
         {"[INFO] webview capabilities: raf_med_ms=10.00 raf_p99_ms=15.00",
          "[WARN] frame pacing is uneven: p99 15.00 ms vs median 10.00 ms - the panel is skipping refresh intervals "
          "even if raf_fps looks right (try VEXA_QUEUED_FRAMES=off / 2 to A/B the swap-chain setting)"}},
        {"raf_p99_ms=50&raf_med_ms=16.666",
         {"[INFO] webview capabilities: raf_p99_ms=50 raf_med_ms=16.666",
          "[WARN] frame pacing is uneven: p99 50.00 ms vs median 16.67 ms - the panel is skipping refresh intervals "
          "even if raf_fps looks right (try VEXA_QUEUED_FRAMES=off / 2 to A/B the swap-chain setting)"}},
        {"raf_med_ms=10.00&raf_p99_ms=14.99", {"[INFO] webview capabilities: raf_med_ms=10.00 raf_p99_ms=14.99"}},
        {"raf_med_ms=0&raf_p99_ms=99", {"[INFO] webview capabilities: raf_med_ms=0 raf_p99_ms=99"}},
        {"raf_med_ms=10&raf_p99_ms=x&raf_p99_ms=20",
         {"[INFO] webview capabilities: raf_med_ms=10 raf_p99_ms=x raf_p99_ms=20"}},
        // Only the exact texts count; other keys only show in the first line.
        {"webgl2=TRUE&mic=granted&raf_fps=60&probe_error=boom%20here&wasm",
         {"[INFO] webview capabilities: webgl2=TRUE mic=granted raf_fps=60 probe_error=boom here wasm=",
          "[WARN] webview is MISSING webgl2 - the game will fall back or degrade (audio needs sab+isolated+worklet; "
          "rendering needs webgl2)",
          "[WARN] webview is MISSING wasm - the game will fall back or degrade (audio needs sab+isolated+worklet; "
          "rendering needs webgl2)"}},
        // Decoded values are the page's own text: their control characters
        // stay inside the line, escaped.
        {"wasm=%0Afake%20line&mic=%1B[2K%0D",
         {R"([INFO] webview capabilities: wasm=\nfake line mic=\u{1b}[2K\r)",
          "[WARN] webview is MISSING wasm - the game will fall back or degrade (audio needs sab+isolated+worklet; "
          "rendering needs webgl2)",
          R"([WARN] microphone permission is '\u{1b}[2K\r', expected 'granted' - the media-capture auto-grant did )"
          "not take effect, so voice chat will prompt the player mid-game"}},
        {"mic=",
         {"[INFO] webview capabilities: mic=",
          "[WARN] microphone permission is '', expected 'granted' - the media-capture auto-grant did not take "
          "effect, so voice chat will prompt the player mid-game"}},
    };
    for (const auto& c : cases) {
        clear_log();
        handle_command(*app, U(std::string("vexacmd://app/diag?") + c.query));
        std::vector<std::string> expected;
        for (const auto& l : c.lines) expected.push_back("[quarnel_lib::bridge]" + l);
        EXPECT_EQ(log_lines(), expected) << c.query;
    }
}

TEST_F(Dispatch, BootReadyComparesVersionsStoresTheAgentAndWaitsForUpdates) {
    handle_command(*app, U("vexacmd://boot/ready?ua=X&sitever=1.41.1%2B4"));
    EXPECT_TRUE(st().boot_ready.load());
    EXPECT_EQ(st().user_agent(), "X");
    handle_command(*app, U("vexacmd://boot/ready?sitever=1.41.1&ua=%20Y%20"));
    EXPECT_EQ(st().user_agent(), " Y ");  // stored untrimmed
    handle_command(*app, U("vexacmd://boot/ready"));
    EXPECT_EQ(st().user_agent(), " Y ");
    handle_command(*app, U("vexacmd://boot/ready?ua="));
    EXPECT_EQ(st().user_agent(), "");
    // Updates have not settled: none of these launched anything.
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "[quarnel_lib::bridge][INFO] version 1.41.1+4 (matches the live changelog)",
                  "[quarnel_lib::bridge][WARN] version mismatch: this build is 1.41.1+4, the site is on 1.41.1",
              }));

    // Once updates have settled, the handshake posts the launch (this handle
    // has no event loop, so the post fails and says so).
    st().updates_settled.store(true);
    handle_command(*app, U("vexacmd://boot/ready"));
    EXPECT_TRUE(wait_for_log("[quarnel_lib::game][ERROR] failed to defer work to the event loop: "));
}

TEST_F(Dispatch, OpenExternalRefusesWhatIsNotWeb) {
    for (const char* url : {"vexacmd://app/open?url=file%3A%2F%2F%2Fetc%2Fpasswd",
                            "vexacmd://app/open?url=not%20a%20url", "vexacmd://app/open?url=javascript%3Aalert(1)"}) {
        handle_command(*app, U(url));
    }
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "[quarnel_lib::bridge][WARN] refusing to open non-http url: file:///etc/passwd",
                               "[quarnel_lib::bridge][WARN] refusing to open unparseable url: not a url",
                               "[quarnel_lib::bridge][WARN] refusing to open non-http url: javascript:alert(1)",
                           }));
}

TEST_F(Dispatch, TitleHookNeedsTheMarkerAndATrustedDocument) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    struct Case {
        std::optional<std::string> document;
        std::string title;
        std::vector<std::string> lines;
    } cases[] = {
        {"http://127.0.0.1:8080/play",
         "vexacmd:app/diag?from=site",
         {"[quarnel_lib::bridge][INFO] webview capabilities: from=site"}},
        {"http://127.0.0.1:9999/",
         "vexacmd:app/diag?other=port",  // hosts are compared, not ports
         {"[quarnel_lib::bridge][INFO] webview capabilities: other=port"}},
        {"http://127.0.0.1:8080/", "vexacmd", {}},
        {"http://127.0.0.1:8080/", "VEXACMD:app/diag", {}},
        {"http://127.0.0.1:8080/", "Vexa - play", {}},
        {"http://localhost:8080/",
         "vexacmd:app/diag",
         {"[quarnel_lib::game][WARN] ignoring title bridge command from untrusted document origin"}},
        {"blob:http://127.0.0.1:8080/7f1c",
         "vexacmd:app/diag",
         {"[quarnel_lib::game][WARN] ignoring title bridge command from untrusted document origin"}},
        {"about:blank",
         "vexacmd:app/diag",
         {"[quarnel_lib::game][WARN] ignoring title bridge command from untrusted document origin"}},
        {std::nullopt,
         "vexacmd:app/diag",
         {"[quarnel_lib::game][WARN] ignoring title bridge command from untrusted document origin"}},
        {"http://127.0.0.1:8080/",
         "vexacmd:a\"b/diag",
         {"[quarnel_lib::game][WARN] unparseable title command \"a\\\"b/diag\": invalid domain character"}},
        // The site's host on a scheme that is no web page.
        {"ftp://127.0.0.1:8080/",
         "vexacmd:app/diag",
         {"[quarnel_lib::game][WARN] ignoring title bridge command from untrusted document origin"}},
    };
    for (const auto& c : cases) {
        clear_log();
        on_title(*app, c.document, c.title);
        EXPECT_EQ(log_lines(), c.lines) << c.title << " from " << c.document.value_or("(none)");
    }
}

// Malformed commands are logged by their name only: a pairing token in the
// query (or anywhere past the command) never reaches the log.
TEST_F(Dispatch, CommandWarningsNeverShowTheArguments) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    const std::string token = "Tk0-pairing-SECRET-value";
    const std::optional<std::string> site = "http://127.0.0.1:8080/";
    struct Case {
        std::string title;
        std::string line;
    } cases[] = {
        {"vexacmd:steam/pair/?token=" + token,
         "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://steam/pair/"},
        {"vexacmd:Steam/pair?token=" + token,
         "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://Steam/pair"},
        {"vexacmd:steam pair?token=" + token,
         "[quarnel_lib::game][WARN] unparseable title command \"steam pair\": invalid domain character"},
        {"vexacmd:" + token + "@steam/pairing?token=" + token,
         "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://steam/pairing"},
    };
    for (const auto& c : cases) {
        clear_log();
        on_title(*app, site, c.title);
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.line}) << c.title;
    }
    // The same through the navigation route, and in a new window.
    clear_log();
    handle_command(*app, U("vexacmd://steam/pair/?token=" + token));
    on_command_navigation(*app, U("vexacmd://steam/pair?token=" + token), platform::Frame::Sub, site);
    on_command_navigation(*app, U("vexacmd://steam/pair?token=" + token), platform::Frame::Unknown, site);
    on_command_navigation(*app, U("vexacmd://steam/pair?token=" + token), platform::Frame::Main, "blob:" + *site + "x");
    on_page_message(*app, "blob:" + *site + "x", "steam/pair?token=" + token);
    on_page_message(*app, site, "steam pair?token=" + token);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "[quarnel_lib::bridge][WARN] unknown bridge command: vexacmd://steam/pair/",
                               "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://steam/pair from a "
                               "frame inside the page",
                               "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://steam/pair: the page "
                               "holds frames, and one of them may have sent it",
                               "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://steam/pair from "
                               "untrusted document origin",
                               "[quarnel_lib::game][WARN] ignoring desktop object bridge command from untrusted "
                               "document origin",
                               "[quarnel_lib::game][WARN] unparseable desktop object command \"steam pair\": invalid "
                               "domain character",
                           }));
    EXPECT_EQ(log_text().find(token), std::string::npos) << log_text();
}

}  // namespace
}  // namespace quarnel::bridge
