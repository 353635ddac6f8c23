#include "shell/game.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "platform/app.h"
#include "platform/webview.h"
#include "shell/screenshots.h"
#include "shell/state.h"
#include "support/app_fixture.h"

namespace quarnel::game {
namespace {

using namespace std::chrono_literals;

using testing::ScopedEnv;

Url U(std::string_view text) { return *Url::parse(text); }

TEST(StartUrl, RootOrPlayPageWithTheTarget) {
    struct Case {
        std::optional<std::string> origin;
        std::optional<deeplink::ConnectTarget> target;
        std::string expected;
    } cases[] = {
        {"http://127.0.0.1:8080", deeplink::ConnectTarget{"1.2.3.4:27015", "cstrike"},
         "http://127.0.0.1:8080/play?connect=1.2.3.4%3A27015&mod=cstrike"},
        {"http://127.0.0.1:8080", deeplink::ConnectTarget{"Host-A.example:27015", std::nullopt},
         "http://127.0.0.1:8080/play?connect=Host-A.example%3A27015"},
        {"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080/base/", std::nullopt, "http://127.0.0.1:8080/"},
        // The origin's own query comes first; its fragment stays in place.
        {"https://site.test/?ref=desk#top", deeplink::ConnectTarget{"h:1", "svencoop"},
         "https://site.test/play?ref=desk&connect=h%3A1&mod=svencoop#top"},
        {std::nullopt, std::nullopt, std::string(config::default_origin()) + "/"},
        {"not a url", deeplink::ConnectTarget{"h:1", std::nullopt},
         std::string(config::default_origin()) + "/play?connect=h%3A1"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VEXA_ORIGIN", c.origin);
        EXPECT_EQ(start_url(c.target).to_string(), c.expected) << c.origin.value_or("(unset)");
    }
}

TEST(UserAgent, ReportedAgentTrimmedElseTheFallback) {
    auto version = *Version::parse("1.41.1+4");
    std::string fallback(kFallbackUserAgent);
    struct Case {
        std::optional<std::string> reported;
        std::string expected;
    } cases[] = {
        {std::nullopt, fallback + " QuarnelDesktop/1.41.1+4"},
        {"", fallback + " QuarnelDesktop/1.41.1+4"},
        {"   \t ", fallback + " QuarnelDesktop/1.41.1+4"},
        {"  Mozilla/5.0 (X11) Engine/1 \n", "Mozilla/5.0 (X11) Engine/1 QuarnelDesktop/1.41.1+4"},
    };
    for (const auto& c : cases) EXPECT_EQ(user_agent(c.reported, version), c.expected);
}

TEST(Presence, PlayPageQueryPresetsTheDetails) {
    auto menu = discord::Presence::menu();
    struct Case {
        const char* url;
        std::string details;
        std::string small_image;
    } cases[] = {
        {"https://vexa.example/play?connect=h:1&match=9", "In a competitive match", menu.small_image},
        {"https://vexa.example/play?connect=h:1", "Connecting to a server", menu.small_image},
        {"https://vexa.example/play.html?host=&mod=svencoop", "Hosting a co-op game", "svencoop"},
        {"https://vexa.example/PLAY/?mod=SvenCoop", "Finding a server", menu.small_image},
        {"https://vexa.example/play?m%61tch", "In a competitive match", menu.small_image},
        {"https://vexa.example/?match=1", menu.details, menu.small_image},
        {"https://vexa.example/play/x?match=1", menu.details, menu.small_image},
    };
    for (const auto& c : cases) {
        auto p = presence_for(U(c.url));
        EXPECT_EQ(p.details, c.details) << c.url;
        EXPECT_EQ(p.small_image, c.small_image) << c.url;
        EXPECT_EQ(p.small_text, c.small_image == "svencoop" ? "Sven Co-op" : menu.small_text) << c.url;
    }
}

TEST(MediaCapture, TheMicrophoneAloneForADocumentOfTheSite) {
    ScopedEnv env("VEXA_ORIGIN", std::nullopt);  // the built-in site, whose subdomains are its own
    std::string site(config::default_origin());
    std::string host = Url::parse(site)->host().value();
    struct Case {
        bool microphone, camera, screen;
        std::optional<std::string> document;
        bool granted;
    } cases[] = {
        {true, false, false, site + "/play?connect=1.2.3.4%3A27015", true},
        {true, false, false, "http://" + host + "/", true},
        {true, false, false, "https://voice." + host + "/room", true},
        {true, true, false, site + "/", false},
        {false, true, false, site + "/", false},
        {false, false, true, site + "/", false},
        {true, false, true, site + "/", false},
        {false, false, false, site + "/", false},
        {true, false, false, "https://" + host + ".evil.example/", false},
        {true, false, false, "https://other.example/", false},
        {true, false, false, "blob:" + site + "/5e1c6a8e-0a4d-4a43-9f2e-6b2f0f3e2c11", false},
        {true, false, false, "app://localhost/index.html", false},
        {true, false, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        platform::MediaCapture capture{c.microphone, c.camera, c.screen, std::nullopt};
        if (c.document) capture.document = U(*c.document);
        EXPECT_EQ(allows_media_capture(capture), c.granted) << c.document.value_or("(none)") << " mic " << c.microphone
                                                            << " camera " << c.camera << " screen " << c.screen;
    }
}

TEST(DesktopObject, SlotsAreFilledWithStringLiterals) {
    std::string script = desktop_object_script("1.41.1+4", "send");
    EXPECT_NE(script.find("const SCHEME = \"vexacmd\";"), std::string::npos);
    EXPECT_NE(script.find("const VERSION = \"1.41.1+4\";"), std::string::npos);
    EXPECT_NE(script.find("const PLATFORM = \"linux\";"), std::string::npos);
    EXPECT_NE(script.find("const MARK = \"vexacmd:\";"), std::string::npos);
    EXPECT_EQ(script.find("@SCHEME@"), std::string::npos);
    EXPECT_EQ(script.find("@MARK@"), std::string::npos);
    EXPECT_NE(script.find("const sendText = send;"), std::string::npos);
    // A value is always one literal, whatever it holds.
    std::string odd = desktop_object_script("1\"+alert(1)+\"\\", "send");
    EXPECT_NE(odd.find(R"(const VERSION = "1\"+alert(1)+\"\\";)"), std::string::npos);
}

TEST(Screenshots, NameRule) {
    std::string long_ok = "quarnel_" + std::string(148, 'a') + ".png";  // 160 bytes
    ASSERT_EQ(long_ok.size(), 160u);
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {"/home/u/Downloads/quarnel_2025-01-02_10.11.12.png", true},
        {"quarnel_x.png", true},
        {"quarnel_.png", true},
        {"/tmp/odd dir/quarnel_A-z_09.png", true},  // only the last component counts
        {long_ok, true},
        {"quarnel_" + std::string(149, 'a') + ".png", false},
        {"quarnel_a b.png", false},
        {"quarnel_a+b.png", false},
        {"quarnel_\xc3\xa9.png", false},
        {"quarnel_x.PNG", false},
        {"Quarnel_x.png", false},
        {"quarnel.png", false},
        {"quarnel_x.png.txt", false},
        {"quarnel_x.png/", true},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(screenshots::is_screenshot(c.path), c.expected) << c.path;
}

TEST(Screenshots, FreeNameCountsFromTwo) {
    testing::TempDir dir;
    auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
    EXPECT_EQ(screenshots::free_name(dir.path(), "quarnel_a"), dir.path() / "quarnel_a-2.png");
    touch("quarnel_a-2.png");
    touch("quarnel_a-4.png");
    EXPECT_EQ(screenshots::free_name(dir.path(), "quarnel_a"), dir.path() / "quarnel_a-3.png");
    EXPECT_EQ(screenshots::free_name(dir.path(), "quarnel_a-2"), dir.path() / "quarnel_a-2-2.png");
    for (int n = 2; n <= 999; ++n) touch("quarnel_b-" + std::to_string(n) + ".png");
    EXPECT_EQ(screenshots::free_name(dir.path(), "quarnel_b"), std::nullopt);
}

// The waits a client uses when nothing shortens them: read before anything in
// this process has set them (ctest runs every test in a process of its own),
// and again after a test program's shortened ones are reset.
TEST(GameTimings, TheClientRevealsAfter45SecondsAndLeavesFullscreenAfter700Milliseconds) {
    EXPECT_EQ(timings().reveal_watchdog, 45s);
    EXPECT_EQ(timings().fullscreen_settle, 700ms);
    set_timings({1500ms, 70ms});
    set_timings({});
    EXPECT_EQ(timings().reveal_watchdog, 45s);
    EXPECT_EQ(timings().fullscreen_settle, 700ms);
}

// The game window's logic with an application handle (without an event
// loop every post fails and says so; with_loop() gives it one) and the log in
// a file.
class GameLogic : public testing::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        set_timings({std::chrono::milliseconds(40), std::chrono::milliseconds(40)});
    }
    void TearDown() override {
        set_timings({});
        AppTest::TearDown();
    }

    const std::string deferred = "[quarnel_lib::game][ERROR] failed to defer work to the event loop: ";
};

TEST_F(GameLogic, MaybeLaunchNeedsBothFlags) {
    maybe_launch(*app);
    st().boot_ready.store(true);
    maybe_launch(*app);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log_text(), "");
    st().updates_settled.store(true);
    maybe_launch(*app);
    EXPECT_TRUE(wait_for_log(deferred));
}

TEST_F(GameLogic, WatchdogRevealsOnlyWhenNoPageLoadCameFirst) {
    with_loop();
    auto loaded = std::make_shared<std::atomic<bool>>(true);
    start_watchdog(*app, loaded);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    start_watchdog(*app, pending);
    const std::vector<std::string> warning{
        "[quarnel_lib::game][WARN] no page load after 0.04s - revealing the window anyway"};
    EXPECT_FALSE(iterate_until([&] { return pending->load(); }, 20ms)) << "the watchdog fired early";
    EXPECT_TRUE(iterate_until([&] { return pending->load(); }, 2s));
    EXPECT_TRUE(iterate_until([&] { return log_lines() == warning; }, 1s)) << log_text();
    EXPECT_FALSE(iterate_until([&] { return log_lines() != warning; }, 100ms)) << log_text();
}

TEST_F(GameLogic, DelaysWithoutALoopFailAtOnce) {
    start_watchdog(*app, std::make_shared<std::atomic<bool>>(false));
    sync_fullscreen_for(*app, 1);
    EXPECT_EQ(log_lines(), std::vector<std::string>(2, deferred + "the event loop is not running"));
}

TEST_F(GameLogic, ConnectWithoutTheWindowKeepsTheTarget) {
    connect(*app, {"h:1", "cstrike"});
    connect(*app, {"g:2", std::nullopt});
    EXPECT_EQ(st().take_pending_connect(), (deeplink::ConnectTarget{"g:2", std::nullopt}));
    EXPECT_EQ(log_text(), "");
}

TEST_F(GameLogic, NavigationPolicy) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    ScopedEnv no_auto("VEXA_NO_AUTO_FULLSCREEN", std::nullopt);
    using D = platform::NavigationDecision;
    struct Case {
        const char* url;
        D decision;
        std::string log;
    } cases[] = {
        {"http://127.0.0.1:8080/", D::Allow, ""},
        {"http://127.0.0.1:9090/play?connect=h:1", D::Allow, ""},
        {"about:blank", D::Allow, ""},
        {"blob:http://127.0.0.1:8080/1f", D::Allow, ""},
        {"blob:https://127.0.0.1/1f", D::Allow, ""},
        {"data:text/html,hi", D::Allow, ""},
        {"ftp://external.example/f", D::Refuse,
         "[quarnel_lib::bridge][WARN] blocked navigation to unsupported scheme ftp: ftp://external.example/f\n"},
        {"file:///etc/passwd", D::Refuse,
         "[quarnel_lib::bridge][WARN] blocked navigation to unsupported scheme file: file:///etc/passwd\n"},
        // Decided by their frame: nothing happens before it is asked.
        {"vexacmd://app/diag?k=v", D::ByFrame, ""},
        {"https://external.example/news", D::ByFrame, ""},
        // Another origin's blob: a frame may show it, the top never.
        {"blob:http://localhost:8080/1f", D::ByFrame, ""},
        {"blob:null/1f", D::ByFrame, ""},
    };
    for (const auto& c : cases) {
        clear_log();
        auto before = st().nav_generation.load();
        EXPECT_EQ(decide_navigation(*app, U(c.url)), c.decision) << c.url;
        // The fullscreen and presence steps wait for the top document's load.
        EXPECT_EQ(st().nav_generation.load(), before) << c.url;
        std::string lines;
        for (const auto& line : log_lines()) lines += line + "\n";
        EXPECT_EQ(lines, c.log) << c.url;
    }
}

// The steps of a top document's load: only pages of the site count.
TEST_F(GameLogic, MainFrameLoadsOfTheSiteTakeTheSteps) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    ScopedEnv no_auto("VEXA_NO_AUTO_FULLSCREEN", std::nullopt);
    struct Case {
        const char* url;
        std::uint64_t generations;
    } cases[] = {
        {"http://127.0.0.1:8080/", 1},        {"https://127.0.0.1:9090/play?connect=h:1", 1},
        {"http://localhost:8080/play", 0},    {"about:blank", 0},
        {"blob:http://127.0.0.1:8080/1f", 0}, {"data:text/html,hi", 0},
    };
    for (const auto& c : cases) {
        auto before = st().nav_generation.load();
        on_main_frame_load(*app, U(c.url));
        EXPECT_EQ(st().nav_generation.load() - before, c.generations) << c.url;
    }
}

// With what is known of the frame: commands only from the top document of a
// page on the site, the system browser only for the top document; neither is
// ever loaded, while a foreign page in a frame is, and one in a frame not
// known yet waits for its response.
TEST_F(GameLogic, FramedNavigationPolicy) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    using F = platform::Frame;
    using D = platform::FrameDecision;
    const std::string site = "http://127.0.0.1:8080/play";
    struct Case {
        const char* url;
        F frame;
        std::optional<std::string> document;
        D decision;
        std::string log;
    } cases[] = {
        {"vexacmd://app/diag?k=v", F::Main, site, D::Refuse, "[quarnel_lib::bridge][INFO] webview capabilities: k=v\n"},
        {"vexacmd://app/diag?k=v", F::Main, "https://127.0.0.1/", D::Refuse,
         "[quarnel_lib::bridge][INFO] webview capabilities: k=v\n"},
        {"vexacmd://app/diag?k=v", F::Sub, site, D::Refuse,
         "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://app/diag from a frame inside the page\n"},
        {"vexacmd://app/diag?k=v", F::Unknown, site, D::Refuse,
         "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://app/diag: the page holds frames, and one of "
         "them may have sent it\n"},
        {"vexacmd://steam/pair?token=S3CRET", F::Main, "blob:http://127.0.0.1:8080/1f", D::Refuse,
         "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://steam/pair from untrusted document origin\n"},
        {"vexacmd://app/diag", F::Main, "http://localhost:8080/", D::Refuse,
         "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://app/diag from untrusted document origin\n"},
        {"vexacmd://app/diag", F::Main, "data:text/html,x", D::Refuse,
         "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://app/diag from untrusted document origin\n"},
        {"vexacmd://app/diag", F::Main, "ftp://127.0.0.1:8080/", D::Refuse,
         "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://app/diag from untrusted document origin\n"},
        {"vexacmd://app/diag", F::Main, std::nullopt, D::Refuse,
         "[quarnel_lib::bridge][WARN] ignoring bridge command vexacmd://app/diag from untrusted document origin\n"},
        // (A foreign page in the main frame goes to the system browser: the
        // end-to-end tests see that with a browser of their own.)
        {"https://captcha.example/embed", F::Sub, site, D::Load, ""},
        {"https://captcha.example/embed", F::Unknown, site, D::AtResponse, ""},
        {"blob:http://localhost:8080/1f", F::Main, site, D::Refuse,
         "[quarnel_lib::game][WARN] refusing a top-level document of another origin: blob:http://localhost:8080/1f\n"},
        {"blob:http://localhost:8080/1f", F::Sub, site, D::Load, ""},
        {"blob:null/1f", F::Unknown, site, D::AtResponse, ""},
    };
    for (const auto& c : cases) {
        clear_log();
        EXPECT_EQ(decide_framed_navigation(*app, U(c.url), c.frame, c.document), c.decision) << c.url;
        std::string lines;
        for (const auto& line : log_lines()) lines += line + "\n";
        EXPECT_EQ(lines, c.log) << c.url << " from " << c.document.value_or("(none)");
    }
}

// Whose a committed top document is, from what the view read of it: its
// origin, else (opaque) its URL, and for about:blank and data: the referrer.
TEST(SiteDocuments, TheOriginOrWhoWentThereDecides) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    struct Case {
        platform::TopDocument doc;
        bool site;
    } cases[] = {
        {{"http://127.0.0.1:8080/play", "http://127.0.0.1:8080", ""}, true},
        {{"blob:http://127.0.0.1:8080/1f", "http://127.0.0.1:8080", "http://127.0.0.1:8080/"}, true},
        {{"blob:http://localhost:8080/1f", "http://localhost:8080", "http://localhost:8080/ad"}, false},
        {{"blob:null/1f", "null", "http://127.0.0.1:8080/"}, false},
        {{"about:blank", "null", "http://127.0.0.1:8080/"}, true},
        {{"about:blank", "null", "http://localhost:8080/"}, false},
        {{"about:blank", "null", ""}, false},
        {{"data:text/html,x", "null", "http://127.0.0.1:8080/play"}, true},
        {{"data:text/html,x", "null", "https://ads.example/"}, false},
        // A page of the site served sandboxed, WebKit's error page for one.
        {{"http://127.0.0.1:8080/sandboxed", "null", ""}, true},
        {{"http://localhost:8080/", "null", "http://127.0.0.1:8080/"}, false},
        {{"about:blank", "http://localhost:8080", "http://127.0.0.1:8080/"}, false},
        {{"", "", ""}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_site_document(c.doc), c.site) << c.doc.url << " " << c.doc.origin << " " << c.doc.referrer;
}

// A top document that is not the site's is replaced by the site's root page
// (here without a window, whose navigation fails); when the next is not the
// site's either, it stays, until a document of the site has come again.
TEST_F(GameLogic, TopDocumentsOfAnotherOriginAreReplacedOnce) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    const platform::TopDocument foreign{"about:blank", "null", "http://localhost:9/ad?id=7"};
    const platform::TopDocument site{"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""};
    const std::string replaced =
        "[quarnel_lib::game][WARN] the top document about:blank (origin null) is not the site's; loading the site's "
        "root page http://127.0.0.1:8080/\n"
        "[quarnel_lib::game][ERROR] navigate failed: the game window has no web view\n";
    const std::string stays =
        "[quarnel_lib::game][WARN] the top document about:blank is not the site's, nor was the one before it\n";
    struct Step {
        const platform::TopDocument& doc;
        std::string log;
    } steps[] = {{foreign, replaced}, {foreign, stays}, {site, ""}, {foreign, replaced}};
    bool replacing = false;
    for (const auto& step : steps) {
        clear_log();
        on_top_document(*app, step.doc, replacing);
        std::string lines;
        for (const auto& line : log_lines()) lines += line + "\n";
        EXPECT_EQ(lines, step.log) << step.doc.url;
    }
}

TEST_F(GameLogic, NoAutoFullscreenLeavesTheCounter) {
    ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    for (const char* value : {"1", "true", "on"}) {
        ScopedEnv no_auto("VEXA_NO_AUTO_FULLSCREEN", value);
        on_main_frame_load(*app, U("http://127.0.0.1:8080/play"));
        EXPECT_EQ(st().nav_generation.load(), 0u) << value;
    }
    ScopedEnv no_auto("VEXA_NO_AUTO_FULLSCREEN", "yes");
    on_main_frame_load(*app, U("http://127.0.0.1:8080/play"));
    EXPECT_EQ(st().nav_generation.load(), 1u);
}

// Downloads: a blob with a screenshot name goes to Pictures/Quarnel under a
// free name; everything else keeps the web view's destination.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "config");
        std::ofstream(dir.path() / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pics\"\n";
    }
    std::string log_text() { return log.text(); }
    platform::DownloadEvent requested(std::string url, std::filesystem::path destination) {
        platform::DownloadEvent e{platform::DownloadEvent::Kind::Requested, std::move(url), std::move(destination)};
        screenshots::on_download(e);
        return e;
    }

    testing::LogCapture log;
    testing::TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
};

TEST_F(Downloads, ScreenshotsGoToPicturesUnderAFreeName) {
    auto folder = dir.path() / "Pics" / "Quarnel";
    auto first = requested("blob:http://127.0.0.1:8080/9a", "/dl/quarnel_shot.png");
    EXPECT_EQ(first.destination, folder / "quarnel_shot.png");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    std::ofstream(folder / "quarnel_shot.png") << "png";
    EXPECT_EQ(requested("blob:x", "/dl/quarnel_shot.png").destination, folder / "quarnel_shot-2.png");
    std::ofstream(folder / "quarnel_shot-2.png") << "png";
    EXPECT_EQ(requested("blob:x", "/dl/quarnel_shot.png").destination, folder / "quarnel_shot-3.png");
    EXPECT_EQ(testing::count(log_text(), "[quarnel_lib::screenshots][INFO] screenshot -> " + folder.string() +
                                             "/quarnel_shot-3.png\n"),
              1u);

    // Not a blob, or not a screenshot name: left where the web view wants it.
    EXPECT_EQ(requested("https://127.0.0.1:8080/quarnel_shot.png", "/dl/quarnel_shot.png").destination,
              "/dl/quarnel_shot.png");
    EXPECT_EQ(requested("blob:x", "/dl/quarnel_shot.PNG").destination, "/dl/quarnel_shot.PNG");
    EXPECT_EQ(requested("blob:x", "/dl/report.pdf").destination, "/dl/report.pdf");
}

// WebKit writes a download's file some time after its destination is set:
// screenshots requested in quick succession still get a name each.
TEST_F(Downloads, ScreenshotsRequestedBeforeTheFirstIsWrittenGetANameEach) {
    auto folder = dir.path() / "Pics" / "Quarnel";
    std::vector<std::filesystem::path> got;
    for (int i = 0; i < 3; ++i) got.push_back(requested("blob:x", "/dl/quarnel_quick.png").destination);
    EXPECT_EQ(got, (std::vector{folder / "quarnel_quick.png", folder / "quarnel_quick-2.png",
                                folder / "quarnel_quick-3.png"}));
}

TEST_F(Downloads, AllNumberedNamesTakenKeepsThePlainName) {
    auto folder = dir.path() / "Pics" / "Quarnel";
    std::filesystem::create_directories(folder);
    for (int n = 1; n <= 999; ++n) {
        std::ofstream(folder / (n == 1 ? std::string("quarnel_z.png") : "quarnel_z-" + std::to_string(n) + ".png"));
    }
    EXPECT_EQ(requested("blob:x", "/dl/quarnel_z.png").destination, folder / "quarnel_z.png");
}

TEST_F(Downloads, NoPicturesFolderOrOneThatCannotBeMade) {
    std::ofstream(dir.path() / "config" / "user-dirs.dirs", std::ios::trunc) << "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n";
    EXPECT_EQ(requested("blob:x", "/dl/quarnel_a.png").destination, "/dl/quarnel_a.png");
    EXPECT_EQ(testing::count(
                  log_text(),
                  "[quarnel_lib::screenshots][WARN] screenshot: no Pictures folder, saving to /dl/quarnel_a.png\n"),
              1u);

    std::ofstream(dir.path() / "config" / "user-dirs.dirs", std::ios::trunc) << "XDG_PICTURES_DIR=\"$HOME/file\"\n";
    std::ofstream(dir.path() / "file") << "not a folder";
    EXPECT_EQ(requested("blob:x", "/dl/quarnel_b.png").destination, "/dl/quarnel_b.png");
    std::string log = log_text();
    auto cannot = log.find("[WARN] screenshot: cannot create " + (dir.path() / "file" / "Quarnel").string() + ": ");
    auto fallback = log.find("[WARN] screenshot: no Pictures folder, saving to /dl/quarnel_b.png\n");
    EXPECT_NE(cannot, std::string::npos) << log;
    EXPECT_NE(fallback, std::string::npos) << log;
    EXPECT_LT(cannot, fallback);
}

TEST_F(Downloads, FinishedScreenshotsAreLoggedWhateverTheirSource) {
    using K = platform::DownloadEvent::Kind;
    platform::DownloadEvent ok{K::Finished, "https://127.0.0.1/x", {}, std::filesystem::path("/p/quarnel_a.png"), true};
    platform::DownloadEvent bad{K::Finished, "blob:x", {}, std::filesystem::path("/p/quarnel_b.png"), false};
    platform::DownloadEvent other{K::Finished, "blob:x", {}, std::filesystem::path("/p/notes.txt"), true};
    platform::DownloadEvent unknown{K::Finished, "blob:x", {}, std::nullopt, true};
    for (auto* e : {&ok, &bad, &other, &unknown}) screenshots::on_download(*e);
    std::string log = log_text();
    EXPECT_EQ(testing::count(log, "[quarnel_lib::screenshots][INFO] screenshot saved: /p/quarnel_a.png\n"), 1u);
    EXPECT_EQ(testing::count(log, "[quarnel_lib::screenshots][WARN] screenshot download failed: /p/quarnel_b.png\n"),
              1u);
    EXPECT_EQ(testing::count(log, "\n"), 2u) << log;
}

}  // namespace
}  // namespace quarnel::game
