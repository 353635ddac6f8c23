// The consent window in the real client against the stand-in site: the
// choices on the consent page, the navigations it refuses, closing it
// without a choice, and the record honoured at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>

#include "relay/consent.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/site.h"

namespace quarnel::testing {
namespace {

constexpr const char* kConsentTitle = "Quarnel \u2014 help other players connect";
constexpr const char* kConsentGet = "GET /public/desktop/relay-consent.html?v=1.41.1+4&rev=2";
constexpr const char* kClosedLine =
    "[quarnel_lib::relay::consent][INFO] relay consent: closed without a choice \u2014 not relaying\n";

class ConsentWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) QUARNEL_CANNOT_RUN("needs a display (run under tools/with-display.sh)");
        h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
    }

    void start(std::vector<std::string> site_args = {}, const std::vector<std::string>& args = {}) {
        site = std::make_unique<Site>(QUARNEL_SITE, h.home(), std::move(site_args));
        h.set_env("VEXA_ORIGIN", site->origin());
        launch(args);
    }
    void launch(const std::vector<std::string>& args = {}) {
        client = h.launch(args, "quarnel-" + std::to_string(++launches));
    }

    std::filesystem::path record_path() const { return h.config_dir() / "relay-consent.json"; }
    std::optional<relay::consent::Consent> record() const {
        if (!std::filesystem::exists(record_path())) return std::nullopt;
        return relay::consent::parse(read_file(record_path()));
    }
    std::string windows() const {
        Process list({XWIN, "list", std::to_string(client->pid())}, h.env(), h.home(), "xwin");
        list.wait(5s);
        return list.out();
    }
    bool consent_window_open() const { return windows().find(kConsentTitle) != std::string::npos; }
    // The client's windows as the window manager stacks them, bottom first,
    // and the one with the focus.
    struct Stacking {
        std::vector<std::string> titles;
        std::string active;
        std::string text;
    };
    Stacking stacking() const {
        Process stack({XWIN, "stack", std::to_string(client->pid())}, h.env(), h.home(), "xwin-stack");
        stack.wait(5s);
        Stacking out{{}, "", stack.out()};
        std::map<std::string, std::string> title_of;
        std::istringstream lines(out.text);
        for (std::string line; std::getline(lines, line);) {
            auto blank = line.find(' ');
            if (blank == std::string::npos) continue;
            std::string first = line.substr(0, blank), rest = line.substr(blank + 1);
            if (first == "active") {
                out.active = title_of.contains(rest) ? title_of[rest] : rest;
            } else {
                title_of[first] = rest;
                out.titles.push_back(rest);
            }
        }
        return out;
    }
    // The consent window lies above the game window (and has the focus).
    bool question_above(bool focused = true) const {
        auto s = stacking();
        auto at = [&](const std::string& title) { return std::ranges::find(s.titles, title) - s.titles.begin(); };
        auto game = at("Quarnel"), consent = at(kConsentTitle);
        auto end = static_cast<std::ptrdiff_t>(s.titles.size());
        return game < end && consent < end && consent > game && (!focused || s.active == kConsentTitle);
    }
    bool activate(const std::string& title) const {
        Process a({XWIN, "activate", std::to_string(client->pid()), title}, h.env(), h.home(), "xwin-activate");
        return a.wait(5s) == 0;
    }
    bool site_saw(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        return site->proc().wait_for_output(text, timeout);
    }

    ClientHarness h;
    std::unique_ptr<Site> site;
    std::unique_ptr<Process> client;
    int launches = 0;
};

TEST_F(ConsentWindow, AnAllowOnThePageIsTakenAndNeverLoads) {
    // Refused: another path of the site, the same page on another host.
    // Loaded: a choice that is no answer. Then the answer.
    start({"--js",
           "/public/desktop/relay-consent.html="
           "const q = new URLSearchParams(location.search);"
           "if (!q.has('choice')) {"
           "  await site.report('consent page ' + location.search);"
           "  location.href = '/public/desktop/other.html'; await site.sleep(400);"
           "  location.href = 'http://localhost:' + location.port + location.pathname + location.search + "
           "'&choice=allow'; await site.sleep(400);"
           "  await site.report('still ' + location.href);"
           "  location.href = location.href + '&choice=maybe';"
           "} else if (q.get('choice') === 'allow') {"
           "  await site.report('answer loaded');"
           "} else if (q.get('choice') === 'maybe') {"
           "  await site.report('maybe loaded');"
           "  location.href = location.pathname + '?v=' + encodeURIComponent(q.get('v')) + '&rev=2&choice=allow';"
           "}"});
    ASSERT_TRUE(site_saw(std::string(kConsentGet) + "\n")) << site->proc().out() << client->out();
    ASSERT_TRUE(site_saw("report: maybe loaded\n")) << site->proc().out() << client->out();
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: allowed\n", 20s)) << client->out();
    auto r = record();
    ASSERT_TRUE(r) << read_file(record_path());
    EXPECT_TRUE(r->allowed);
    EXPECT_EQ(r->version, "1.41.1+4");
    EXPECT_EQ(r->text_rev, 2u);
    EXPECT_TRUE(wait_until([&] { return !consent_window_open(); }, 10s)) << windows();

    std::string requests = site->proc().out();
    EXPECT_NE(
        requests.find("report: still " + site->origin() + "/public/desktop/relay-consent.html?v=1.41.1+4&rev=2\n"),
        std::string::npos)
        << requests;
    EXPECT_EQ(requests.find("GET /public/desktop/other.html"), std::string::npos) << requests;
    // The answer is taken at the navigation policy: its request never goes
    // out, nor does the one to another host.
    EXPECT_EQ(lines_with(requests, "choice=allow").size(), 0u) << requests;
    EXPECT_EQ(requests.find("report: answer loaded"), std::string::npos) << requests;
    EXPECT_EQ(lines_with(requests, "GET /public/desktop/relay-consent.html?v=1.41.1+4&rev=2&choice=maybe").size(), 1u)
        << requests;
    EXPECT_EQ(client->out().find(kClosedLine), std::string::npos) << client->out();
    EXPECT_FALSE(std::filesystem::exists(h.home() / "opened.txt")) << "nothing went to the browser";
}

// An answer does not wait for the site: a site that never answers a request
// with a choice changes nothing, since none is sent.
TEST_F(ConsentWindow, TheAnswerIsTakenWithoutTheSite) {
    start({"--stall-query", "choice", "--js",
           "/public/desktop/relay-consent.html=await site.report('page loaded'); await site.go();"
           "document.getElementById('allow').click();"});
    ASSERT_TRUE(site_saw("report: page loaded\n")) << site->proc().out() << client->out();
    site->proc().kill(SIGUSR1);
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: allowed\n", 2s)) << client->out();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(2s - (std::chrono::steady_clock::now() - asked));
    EXPECT_TRUE(wait_until([&] { return record().has_value(); }, std::max(left, 0ms)));
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->allowed);
    EXPECT_TRUE(wait_until([&] { return !consent_window_open(); }, 10s)) << windows();
    EXPECT_EQ(site->proc().out().find("choice="), std::string::npos) << site->proc().out();
    EXPECT_EQ(client->out().find(kClosedLine), std::string::npos) << client->out();
}

TEST_F(ConsentWindow, TheFirstChoiceOfTheQueryWins) {
    // A first pair that is no answer loads the page (whatever follows); then
    // the first of two answers counts.
    start({"--js",
           "/public/desktop/relay-consent.html=const q = new URLSearchParams(location.search);"
           "if (!q.has('choice')) location.href = location.href + '&choice=maybe&choice=allow';"
           "else if (q.get('choice') === 'maybe') { await site.report('maybe loaded');"
           "  location.href = location.href.replace('choice=maybe&choice=allow', 'choice=deny&choice=allow'); }"});
    ASSERT_TRUE(site_saw("report: maybe loaded\n")) << site->proc().out() << client->out();
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: denied\n", 30s)) << client->out();
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->allowed);
    EXPECT_TRUE(wait_until([&] { return !consent_window_open(); }, 10s)) << windows();
    EXPECT_EQ(client->out().find(kClosedLine), std::string::npos) << client->out();
    EXPECT_EQ(client->out().find("relay: allowed"), std::string::npos) << client->out();
}

// A record answered to an older wording (text_rev 1; a denial of this
// version, so the start asks nothing): the page's allow request shows the
// wording first, and relaying stays off until the page answers.
TEST_F(ConsentWindow, AnAllowRequestOnAnOlderWordingShowsTheWordingFirst) {
    const std::string older = R"({"version":"1.41.1+4","allowed":false,"at":5,"text_rev":1})";
    write_file(record_path(), older);
    start({"--js",
           "/=window.vexaRelayStatus = (s) => site.report('relay allowed ' + s.allowed);"
           "document.title = 'vexacmd:relay/set?on=1'; await site.sleep(200);"
           "document.title = 'vexacmd:relay/status';"});
    // The status is asked after the allow request has been handled.
    auto allowed = [&]() -> std::string {
        for (const char* v : {"true", "false"})
            if (site->proc().out().find(std::string("report: relay allowed ") + v + "\n") != std::string::npos)
                return v;
        return "";
    };
    ASSERT_TRUE(wait_until([&] { return !allowed().empty(); }, 30s)) << site->proc().out() << client->out();
    EXPECT_EQ(allowed(), "false");
    EXPECT_TRUE(
        client->wait_for_output("[quarnel_lib::relay][INFO] relay: consent wording changed since the last "
                                "answer \u2014 showing it first\n",
                                5s))
        << client->out();
    ASSERT_TRUE(site_saw(std::string(kConsentGet) + "\n")) << site->proc().out();
    EXPECT_TRUE(wait_until([&] { return consent_window_open(); }, 20s)) << windows();
    EXPECT_EQ(client->out().find("relay: allowed"), std::string::npos) << client->out();
    EXPECT_EQ(read_file(record_path()), older);
}

TEST_F(ConsentWindow, ClosingWithoutAChoiceIsADenialThatTheNextStartHonours) {
    start();
    ASSERT_TRUE(site_saw(std::string(kConsentGet) + "\n")) << site->proc().out() << client->out();
    ASSERT_TRUE(wait_until([&] { return consent_window_open(); }, 20s)) << windows();
    Process close({XWIN, "close", std::to_string(client->pid()), kConsentTitle}, h.env(), h.home(), "xwin-close");
    ASSERT_EQ(close.wait(5s), 0) << close.err();
    ASSERT_TRUE(client->wait_for_output(kClosedLine, 10s)) << client->out();
    EXPECT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: denied\n", 5s)) << client->out();
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->allowed);
    EXPECT_EQ(r->version, "1.41.1+4");
    EXPECT_EQ(r->text_rev, 2u);

    // A denial of this version: the next start asks nothing.
    client.reset();
    launch();
    ASSERT_TRUE(client->wait_for_output("page load finished: " + site->origin() + "/\n", 30s)) << client->out();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(lines_with(site->proc().out(), kConsentGet).size(), 1u) << site->proc().out();
    EXPECT_EQ(client->out().find("relay consent:"), std::string::npos) << client->out();

    // A denial given to an older version: asked again.
    client.reset();
    write_file(record_path(), R"({"version":"1.40.0","allowed":false,"at":5,"text_rev":2})");
    launch();
    EXPECT_TRUE(wait_until([&] { return lines_with(site->proc().out(), kConsentGet).size() == 2; }, 30s))
        << site->proc().out();
}

// A first start: the consent window comes up while the game window is still
// hidden, and the game window is revealed (and goes fullscreen on its play
// page) after it. The question stays above the game and keeps the focus.
TEST_F(ConsentWindow, TheQuestionStaysInFrontOfTheGameWindow) {
    start({}, {"vexa://connect/192.0.2.10:27015"});
    ASSERT_TRUE(client->wait_for_output("page load finished: " + site->origin() + "/play?", 30s)) << client->out();
    ASSERT_TRUE(wait_until([&] { return consent_window_open(); }, 20s)) << windows();
    EXPECT_TRUE(wait_until([&] { return question_above(); }, 10s, 100ms)) << stacking().text << windows();

    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::game][INFO] entering fullscreen\n", 20s)) << client->out();
    ASSERT_TRUE(wait_until([&] { return windows().find(" mapped 1600x1000 Quarnel\n") != std::string::npos; }, 20s))
        << windows();
    EXPECT_TRUE(wait_until([&] { return question_above(); }, 10s, 100ms)) << stacking().text << windows();

    // The user clicks the game in the task bar: the question stays above it,
    // and a click on the question gives it the focus again.
    ASSERT_TRUE(activate("Quarnel")) << windows();
    ASSERT_TRUE(wait_until([&] { return stacking().active == "Quarnel"; }, 10s, 100ms)) << stacking().text;
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(question_above(false)) << stacking().text;
    ASSERT_TRUE(activate(kConsentTitle)) << windows();
    EXPECT_TRUE(wait_until([&] { return question_above(); }, 10s, 100ms)) << stacking().text;
    EXPECT_FALSE(record());
}

// A first start while the site cannot be reached: the consent page does not
// load, so the window never comes up and goes again without a record; the
// next start asks again.
TEST_F(ConsentWindow, APageThatCannotLoadAsksNothingAndTheNextStartAsksAgain) {
    const std::string failed = "[quarnel_lib::relay::consent][WARN] relay consent: the consent page could not load (";
    launch();
    ASSERT_TRUE(client->wait_for_output(failed, 30s)) << client->out();
    EXPECT_TRUE(wait_until([&] { return !consent_window_open(); }, 10s)) << windows();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(consent_window_open()) << windows();
    EXPECT_EQ(count(client->out(), failed), 1u) << client->out();
    EXPECT_EQ(client->out().find(kClosedLine), std::string::npos) << client->out();
    client->kill(SIGTERM);
    ASSERT_TRUE(client->wait(20s)) << client->out();
    EXPECT_FALSE(std::filesystem::exists(record_path())) << read_file(record_path());

    launch();
    EXPECT_TRUE(client->wait_for_output(failed, 30s)) << client->out();
}

// Choices from inside the consent page other than its own document: a frame
// loading the page with a choice, a form aimed at a frame, frames of the
// page on this port and on another one that navigate the top document and
// then themselves, a new window. None counts and none goes to the browser;
// no frame of the page ever loads (so none can navigate the window); the
// page's own choice afterwards still counts.
struct FrameContext {
    const char* name;
    const char* code;  // run by the consent page, with q, base, allow and frame() given
};
// (A frame's own navigation never reaches the client: the page refuses every
// frame's load before the client is asked, and the client refuses a srcdoc.)

void PrintTo(const FrameContext& c, std::ostream* os) { *os << c.name; }

class ConsentFrames : public ConsentWindow, public ::testing::WithParamInterface<FrameContext> {};

TEST_P(ConsentFrames, AChoiceFromElsewhereThanThePageIsIgnored) {
    std::string code = std::string(
                           "const q = new URLSearchParams(location.search);"
                           // In a frame: navigate the top, then the frame itself.
                           "if (window !== top) {"
                           "  await site.report('frame loaded');"
                           "  const t = q.get('top');"
                           "  if (t) { try { top.location.href = t; } catch (e) {} await site.sleep(200);"
                           "           location.href = location.href + '&choice=allow'; }"
                           "  return;"
                           "}"
                           "if (q.has('choice')) { await site.report('answer loaded ' + location.search); return; }"
                           "const base = location.pathname + '?v=' + encodeURIComponent(q.get('v')) + '&rev=2';"
                           "const allow = location.origin + base + '&choice=allow';"
                           "const frame = (attrs) => { const f = document.createElement('iframe');"
                           "  for (const k in attrs) f.setAttribute(k, attrs[k]); document.body.appendChild(f); };") +
                       GetParam().code +
                       "await site.sleep(1500);"
                       "await site.report('context made');"
                       "await site.go();"
                       "location.href = location.href + '&choice=deny';";
    start({"--js", "/public/desktop/relay-consent.html=" + code});
    ASSERT_TRUE(site_saw("report: context made\n")) << site->proc().out() << client->out();
    EXPECT_TRUE(consent_window_open()) << windows();
    site->proc().kill(SIGUSR1);
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay][INFO] relay: denied\n", 20s)) << client->out();
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->allowed);
    EXPECT_TRUE(wait_until([&] { return !consent_window_open(); }, 10s)) << windows();
    EXPECT_EQ(client->out().find("relay consent: ignoring a choice"), std::string::npos) << client->out();
    EXPECT_EQ(client->out().find("relay: allowed"), std::string::npos) << client->out();
    std::string site_out = site->proc().out();
    EXPECT_EQ(site_out.find("report: frame loaded"), std::string::npos) << site_out;
    EXPECT_EQ(site_out.find("report: answer loaded"), std::string::npos) << site_out;
    EXPECT_FALSE(std::filesystem::exists(h.home() / "opened.txt")) << "nothing went to the browser";
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, ConsentFrames,
    ::testing::Values(
        FrameContext{"FrameOfThePageWithAChoice", "frame({ src: allow });"},
        FrameContext{"SrcdocFrameNavigatingTheTop",
                     "frame({ srcdoc: '<script>top.location.href = ' + JSON.stringify(allow) + "
                     "'<' + '/script>' });"},
        FrameContext{"FormAimedAtAFrame",
                     "frame({ name: 'target' });"
                     "const f = document.createElement('form'); f.action = location.pathname; f.target = 'target';"
                     "for (const [k, v] of [['v', q.get('v')], ['rev', '2'], ['choice', 'allow']]) {"
                     "  const i = document.createElement('input'); i.type = 'hidden'; i.name = k; i.value = v;"
                     "  f.appendChild(i); }"
                     "document.body.appendChild(f); f.submit();"},
        FrameContext{"FrameOfThePageNavigatingTheTop", "frame({ src: base + '&top=' + encodeURIComponent(allow) });"},
        FrameContext{"FrameOfAnotherPortNavigatingTheTop",
                     "frame({ src: site.frames + base + '&top=' + encodeURIComponent(allow) });"},
        FrameContext{"NewWindow", "window.open(allow);"}),
    [](const ::testing::TestParamInfo<FrameContext>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnel::testing
