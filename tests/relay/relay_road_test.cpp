// The relay on the whole road: Debian's chromium plays the other players,
// the stand-in central service carries their offers, answers and candidates
// to the real client's relay agent, whose peers open exits to a GoldSrc
// stand-in on the documentation address 203.0.113.7. Runs inside a private
// network namespace (tools/netns-run.sh), so nothing leaves the machine.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/browser.h"
#include "support/central_standin.h"
#include "support/goldsrc_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/tray_host.h"

namespace quarnel::testing {
namespace {

using Event = CentralStandin::Event;
using nlohmann::json;

std::string b64(const std::vector<std::uint8_t>& v) {
    gchar* e = g_base64_encode(v.data(), v.size());
    std::string s(e);
    g_free(e);
    return s;
}

// The threads of a process, from /proc.
long threads_of(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// The client, paired and allowed to relay, hidden to the tray and taking
// players, with the stand-in central service registered as "v1".
class RelayRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUARNEL_IN_NETNS")) QUARNEL_CANNOT_RUN("runs inside tools/netns-run.sh only");
        if (auto why = BrowserPlayer::unavailable()) QUARNEL_CANNOT_RUN(*why);
        server = std::make_unique<GoldSrcStandin>("203.0.113.7", GoldSrcStandin::Echo);
        CentralStandin::Options o;
        o.site = true;
        o.expect = CentralStandin::Options::Auth{"road-token", "relay", std::nullopt};
        o.then = Act{Act::Ready};
        central = std::make_unique<CentralStandin>(o);
        h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
        write_file(h.config_dir() / "relay-consent.json",
                   R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})");
        write_file(h.config_dir() / "relay-agent.token", "road-token");
        h.set_env("VEXA_ORIGIN", central->origin());
        host = std::make_unique<TrayHost>(h.bus_address());
        client = h.launch();

        ASSERT_TRUE(central->next_message("relay_hello", 30s)) << client->out();
        central->send(R"({"t":"relay_ready","vid":"v1","edges":[]})");
        item = host->wait_for_item(20s);
        ASSERT_TRUE(item) << client->out();
        ASSERT_TRUE(client->wait_for_output("page load finished: " + central->origin() + "/\n", 30s)) << client->out();
        // Hidden to the tray, the relay takes players.
        auto closed = [&] {
            Process close({XWIN, "close", std::to_string(client->pid()), "Quarnel", "1280x720"}, h.env(), h.home(),
                          "xwin-close");
            return close.wait(5s) == 0;
        };
        ASSERT_TRUE(wait_until(closed, 20s, 200ms));
        ASSERT_TRUE(client->wait_for_output("relay: in the tray \u2014 taking players\n", 20s)) << client->out();
    }

    void start_browser(int pages = 1) {
        browser = std::make_unique<BrowserPlayer>(h.home() / "browser.log", pages);
        ASSERT_TRUE(browser->ready()) << read_file(h.home() / "browser.log");
        this->pages.resize(pages);
    }

    // The page offers as the peer `pc`; the test carries the signalling both
    // ways until both channels are open.
    void offer(int page, const std::string& pc) {
        auto& p = pages[page];
        p = Page{pc};
        browser->send({{"t", "start"}}, page);
        auto offer = browser->next("offer", page);
        ASSERT_TRUE(offer) << read_file(h.home() / "browser.log");
        central->send(json{{"t", "vol_offer"}, {"vid", "v1"}, {"pc", pc}, {"sdp", (*offer)["sdp"]}}.dump());
        ASSERT_TRUE(until([&] { return p.opened == 2; })) << client->out() << read_file(h.home() / "browser.log");
    }

    void pump() {
        auto page_of = [&](const json& m) {
            for (std::size_t i = 0; i < pages.size(); ++i)
                if (m.value("pc", "") == pages[i].pc) return int(i);
            return -1;
        };
        while (auto e = central->next(0ms)) {
            if (e->kind != Event::Text) continue;
            json m = json::parse(e->text, nullptr, false);
            int page = page_of(m);
            if (page < 0) continue;
            if (m.value("t", "") == "vol_answer") browser->send({{"t", "answer"}, {"sdp", m["sdp"]}}, page);
            if (m.value("t", "") == "vol_ice") browser->send({{"t", "ice"}, {"c", m["c"]}}, page);
            if (m.value("t", "") == "vol_close") pages[page].closed_by_peer = true;
        }
        for (auto& r : browser->take_all()) {
            auto& p = pages[r.value("page", 0)];
            std::string t = r.value("t", "");
            if (t == "ice") {
                central->send(json{{"t", "vol_ice"}, {"pc", p.pc}, {"c", r["c"]}}.dump());
            } else if (t == "open" && (r["label"] == "vexa-vol" || r["label"] == "vexa-vol-ctl")) {
                ++p.opened;
            } else if (t == "msg" && r["label"] == "vexa-vol-ctl") {
                p.ctl.push_back(json::parse(r["text"].get<std::string>()));
            } else if (t == "msg") {
                p.game.push_back(r["b64"]);
            } else {
                p.reports.push_back(r);
            }
        }
    }

    template <typename Done>
    bool until(Done done, std::chrono::milliseconds timeout = 30s) {
        return wait_until([&] { return pump(), done(); }, timeout, 20ms);
    }

    // An exit grant for the stand-in server, and the page's "open_exit" for
    // it, sent twice a second until the grant has reached the session.
    bool open_exit(int page, const std::string& grant) {
        central->send(json{{"t", "relay_exit_grant"},
                           {"vid", "v1"},
                           {"grant", grant},
                           {"host", "203.0.113.7"},
                           {"port", server->port()}}
                          .dump());
        auto& ctl = pages[page].ctl;
        std::string cmd = json{{"grant", grant}, {"t", "open_exit"}}.dump();
        return until(
            [&] {
                if (!ctl.empty() && ctl.back() == json({{"t", "opened"}})) return true;
                browser->send({{"t", "send"}, {"label", "vexa-vol-ctl"}, {"text", cmd}}, page);
                g_usleep(500000);
                return false;
            },
            20s);
    }

    // A GoldSrc query through the page's exit: the stand-in's answer comes
    // back on the game channel.
    bool relays(int page) {
        std::vector<std::uint8_t> hello = {0xFF, 0xFF, 0xFF, 0xFF, 'T', 'S', 'o', 'u', 'r', 'c', 'e', 0};
        auto answer = hello;
        answer[4] = 'A';
        auto& game = pages[page].game;
        game.clear();
        browser->send({{"t", "send"}, {"label", "vexa-vol"}, {"b64", b64(hello)}}, page);
        return until([&] { return !game.empty(); }) && game[0] == b64(answer);
    }

    struct Page {
        std::string pc;
        int opened = 0;                 // the relay's channels open on the page
        std::vector<json> ctl;          // texts on the page's control channel
        std::vector<std::string> game;  // binary messages on the game channel (base64)
        std::vector<json> reports;      // the page's other reports
        bool closed_by_peer = false;    // "vol_close" from the relay
    };

    std::unique_ptr<GoldSrcStandin> server;
    std::unique_ptr<CentralStandin> central;
    ClientHarness h;
    std::unique_ptr<TrayHost> host;
    std::unique_ptr<Process> client;
    std::optional<TrayHost::Item> item;
    std::unique_ptr<BrowserPlayer> browser;
    std::vector<Page> pages;
};

TEST_F(RelayRoad, APlayersFramesGoThroughTheClientsRelayToTheServerAndBack) {
    start_browser();
    offer(0, "p1");
    // The tray counts the player.
    auto line = host->wait_for_menu(
        *item, [](const auto& m) { return m.size() == 7 && m[1].label == "Relaying: on (1 player)"; }, 20s);
    EXPECT_TRUE(line) << client->out();

    ASSERT_TRUE(open_exit(0, "x1")) << client->out();
    EXPECT_TRUE(relays(0)) << client->out();
    EXPECT_EQ(server->received().size(), 1u);
    EXPECT_EQ(count(client->out(), "relay: peer ended"), 0u) << client->out();
}

// webrtcbin keeps one or two threads for every data channel a page has
// opened, until the connection ends: a page of 500 cost a client 800 threads.
TEST_F(RelayRoad, APageOpeningAndClosingHundredsOfOtherChannelsLeavesTheClientsThreadsAndOtherPlayersAlone) {
    start_browser(2);
    offer(1, "p2");
    ASSERT_TRUE(open_exit(1, "x2")) << client->out();
    ASSERT_TRUE(relays(1)) << client->out();
    offer(0, "p1");
    ASSERT_TRUE(open_exit(0, "x1")) << client->out();
    ASSERT_TRUE(relays(0)) << client->out();
    long before = threads_of(client->pid());

    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!stop) {
            peak = std::max(peak.load(), threads_of(client->pid()));
            std::this_thread::sleep_for(10ms);
        }
    });
    browser->send({{"t", "churn"}, {"n", 300}}, 0);
    // Until the page has closed them all, or the relay has ended its peer.
    bool done = until(
        [&] {
            auto& r = pages[0].reports;
            return pages[0].closed_by_peer ||
                   std::ranges::any_of(r, [](const json& m) { return m.value("t", "") == "churn_closed"; });
        },
        patient(180s));
    stop = true;
    sampler.join();
    ASSERT_TRUE(done) << client->out();
    EXPECT_LT(peak - before, 100) << before << " threads before, " << peak << " at the peak";
    // Streaming threads end when the stack lets go of them, GLib's idle
    // pool threads 15 s later.
    EXPECT_TRUE(wait_until([&] { return threads_of(client->pid()) < before + 30; }, 60s, 200ms))
        << before << " threads before, " << threads_of(client->pid()) << " now";

    // The other player went on, and this one relays again (on a new
    // connection when the relay has ended the one of the channels).
    EXPECT_TRUE(relays(1)) << client->out();
    EXPECT_FALSE(pages[1].closed_by_peer);
    if (pages[0].closed_by_peer) {
        browser->send({{"t", "close_pc"}}, 0);
        offer(0, "p3");
        ASSERT_TRUE(open_exit(0, "x3")) << client->out();
    }
    EXPECT_TRUE(relays(0)) << client->out();
}

}  // namespace
}  // namespace quarnel::testing
