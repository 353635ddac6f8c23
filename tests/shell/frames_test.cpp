// The game page with frames, end to end: the real client against the
// stand-in site's page with a frame of the site and one of another host,
// clicked by the user's hand (XTest). Each case runs on a display of its
// own, where no other test's window can come over the point it clicks.
#include <gtest/gtest.h>

#include <csignal>

#include "shell_fixture.h"
#include "support/http_standin.h"

namespace quarnel::testing {
namespace {

class FramedPage : public Shell {
protected:
    // The user said no to relaying before: no consent window comes up over
    // the game window, where the test's clicks go.
    void SetUp() override {
        Shell::SetUp();
        write_file(h.config_dir() / "relay-consent.json",
                   R"({"version":"1.41.1+4","allowed":false,"at":5,"text_rev":2})");
    }
    // Clicks the game window at the point, as the user's hand would.
    void click_game_window(int x, int y) {
        Process click({QUARNEL_XWIN, "click", std::to_string(client->pid()), "Quarnel", std::to_string(x),
                       std::to_string(y), "1280x720"},
                      h.env(), h.home(), "xwin-click");
        ASSERT_EQ(click.wait(5s), 0) << click.out() << click.err() << watch->out();
    }
};

// With frames on the page (one of the site, one of another host), the
// user's click on a link to another host and the submit of a POST form
// there go to the system browser at once, and so does the page's script
// going there: the other host hears nothing (not the form's body either),
// and a long fetch of the page started before goes on. A window that a
// click's fetch opens once it has its answer is not known to be the page's:
// refused, with a line.
TEST_F(FramedPage, TheUsersClicksWithFramesAroundGoToTheBrowserAtOnce) {
    HttpStandin off([](const HttpStandin::Request&, HttpStandin::Conn& c) { c.write(http_response(200, "OK", "x")); });
    const std::string other = "http://localhost:" + std::to_string(off.port());
    start({"--js", "/=location.href = '/framed?off=" + other + "';", "--js",
           "/framed=await site.visible(); await framed.loaded;"
           "fetch('/go', {cache: 'no-store'}).then(r => site.report('fetch ' + r.status),"
           "  e => site.report('fetch failed ' + e));"
           "document.getElementById('later').addEventListener('click', () => setTimeout(() => "
           "  location.href = '" +
               other +
               "/script', 500));"
               "site.report('ready');"});
    ASSERT_TRUE(seen(site->proc(), "report: ready\n")) << site->proc().out() << client->out();
    click_game_window(200, 140);
    ASSERT_TRUE(wait_opened(other + "/news\n", 10s)) << opened() << client->out();
    click_game_window(200, 240);
    ASSERT_TRUE(wait_opened(other + "/submit\n", 10s)) << opened() << client->out();
    click_game_window(200, 340);
    EXPECT_TRUE(seen(*client, "[quarnel_lib::platform::webview][INFO] refused a window for " + other +
                                  ": the page has frames, and the request may have come from one\n"))
        << client->out();
    EXPECT_TRUE(wait_opened(other + "/script\n", 10s)) << opened() << client->out();
    site->proc().kill(SIGUSR1);
    EXPECT_TRUE(seen(site->proc(), "report: fetch 204\n")) << site->proc().out();
    EXPECT_TRUE(off.requests().empty()) << off.requests().front().head;
    EXPECT_EQ(opened(), other + "/news\n" + other + "/submit\n" + other + "/script\n");
    EXPECT_EQ(client->out().find("S3CRET"), std::string::npos) << client->out();
    EXPECT_EQ(lines_with(client->out(), "page load finished: ").size(), 2u) << client->out();
}

// A frame of another host cannot take the window over: after the user's
// click in it, it sets top.location to about:blank, which the site's root
// page replaces at once, and then, on the site's page again, to a blob:
// document of its own, which never loads (its script never runs). A
// script's window.open without a click, on each of those pages, is refused
// with a line once per page.
TEST_F(FramedPage, AFrameOfAnotherHostCannotTakeTheWindowOver) {
    start({"--js",
           "/=const n = Number(sessionStorage.getItem('visits') || 0) + 1; sessionStorage.setItem('visits', n);"
           "if (n > 1) await site.report('root ' + n + ' ' + self.origin);"
           "if (n < 3) location.href = '/framed?then=' + (n === 1 ? 'blank' : 'blob');",
           "--js",
           "/framed=await site.visible(); await framed.loaded;"
           "const then = new URLSearchParams(location.search).get('then');"
           "setTimeout(() => window.open('https://external.example/timer?token=S3CRET-timer'), 0);"
           "await framed.arm('other', then === 'blank' ? \"top.location.href = 'about:blank'\" :"
           "  'top.location.href = blobOfMine()');"
           "await site.report('armed ' + then); await framed.clicked('other'); await site.sleep(1500);"
           "site.report('still ' + then + ' ' + location.pathname + ' ' + self.origin);"});
    ASSERT_TRUE(seen(site->proc(), "report: armed blank\n")) << site->proc().out() << client->out();
    click_game_window(900, 450);
    EXPECT_TRUE(seen(*client,
                     "[quarnel_lib::game][WARN] the top document about:blank (origin null) is not the site's; "
                     "loading the site's root page " +
                         origin() + "/\n"))
        << client->out();
    ASSERT_TRUE(seen(site->proc(), "report: root 2 " + origin() + "\n")) << site->proc().out() << client->out();
    ASSERT_TRUE(seen(site->proc(), "report: armed blob\n")) << site->proc().out() << client->out();
    click_game_window(900, 450);
    EXPECT_TRUE(seen(
        *client, "[quarnel_lib::game][WARN] refusing a top-level document of another origin: blob:http://localhost:"))
        << client->out();
    EXPECT_TRUE(seen(site->proc(), "report: still blob /framed " + origin() + "\n")) << site->proc().out();
    std::string out = client->out();
    EXPECT_EQ(site->proc().out().find("report: blob ran"), std::string::npos) << site->proc().out();
    EXPECT_EQ(site->proc().out().find("report: still blank"), std::string::npos) << site->proc().out();
    EXPECT_EQ(lines_with(out,
                         "[quarnel_lib::platform::webview][INFO] refused a window for https://external.example: "
                         "the page has frames, and the request may have come from one")
                  .size(),
              2u)
        << out;
    EXPECT_EQ(out.find("S3CRET"), std::string::npos) << out;
    EXPECT_EQ(opened(), "");
}

}  // namespace
}  // namespace quarnel::testing
