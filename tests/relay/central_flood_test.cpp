// The relay agent in-process, its central connection, its peer and the peer's
// exit on one context, while the stand-in central service sends without a
// pause: Debian's chromium plays the other player and measures its game
// frames' round trips through the exit to a GoldSrc stand-in on the
// documentation address 203.0.113.7. Runs inside a private network namespace
// (tools/netns-run.sh), so nothing leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay/agent.h"
#include "relay_app_test.h"
#include "support/browser.h"
#include "support/central_standin.h"
#include "support/goldsrc_standin.h"
#include "support/needs.h"

namespace quarnel::relay::agent {
namespace {

using nlohmann::json;
using testing::CentralStandin;
using testing::patient;
using Event = CentralStandin::Event;
using namespace std::chrono_literals;

class CentralFlood : public RelayAppTest {
protected:
    void SetUp() override {
        if (!std::getenv("QUARNEL_IN_NETNS")) QUARNEL_CANNOT_RUN("runs inside tools/netns-run.sh only");
        if (auto why = testing::BrowserPlayer::unavailable()) QUARNEL_CANNOT_RUN(*why);
        RelayAppTest::SetUp();
    }
    void TearDown() override {
        if (thread_.joinable()) {
            stop_->send(true);
            thread_.join();
        }
        RelayAppTest::TearDown();
    }

    void start(const CentralStandin& central) {
        origin_.emplace("VEXA_ORIGIN", central.origin());
        auto [tx, rx] = watch::make<bool>(false);
        stop_.emplace(std::move(tx));
        Options o;
        o.ask_visible = [](std::function<void(bool)> answer) { answer(false); };
        o.peer_timing.local_addresses = {"198.51.100.7"};
        thread_ = std::thread([this, o, rx = std::move(rx)]() mutable {
            GMainContext* ctx = g_main_context_new();
            g_main_context_push_thread_default(ctx);
            run(*app, "flood-token", std::move(rx), stats, o);
            testing::iterate(ctx);
            g_main_context_pop_thread_default(ctx);
            g_main_context_unref(ctx);
        });
    }

    std::shared_ptr<RelayStats> stats = std::make_shared<RelayStats>();
    std::optional<testing::ScopedEnv> origin_;
    std::optional<StopSender> stop_;
    std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// The central service floods the agent with texts it ignores (candidates for
// a peer it does not know), as fast as the agent reads them; a player's game
// frames still come back from the server within a quarter of a second.
TEST_F(CentralFlood, APeersGameFramesAreAnsweredWhileTheCentralServiceFloods) {
    testing::GoldSrcStandin server("203.0.113.7", testing::GoldSrcStandin::Echo);
    CentralStandin::Options co;
    co.expect = CentralStandin::Options::Auth{"flood-token", "relay", std::nullopt};
    CentralStandin central(co);
    start(central);
    ASSERT_TRUE(central.next_message("relay_hello", 20s)) << log_text();
    central.send(R"({"t":"relay_ready","vid":"v1","edges":[]})");
    ASSERT_TRUE(testing::wait_until([&] { return stats->connected.load() && stats->accepting.load(); }, 20s));

    testing::TempDir dir("quarnel-flood");
    testing::BrowserPlayer browser(dir.path() / "browser.log");
    ASSERT_TRUE(browser.ready()) << testing::read_file(dir.path() / "browser.log");
    browser.send({{"t", "start"}});
    auto offer = browser.next("offer");
    ASSERT_TRUE(offer) << testing::read_file(dir.path() / "browser.log");
    central.send(json{{"t", "vol_offer"}, {"vid", "v1"}, {"pc", "p1"}, {"sdp", (*offer)["sdp"]}}.dump());

    // The test carries the signalling both ways.
    int opened = 0;
    std::vector<json> ctl;
    auto pump = [&] {
        while (auto e = central.next(0ms)) {
            if (e->kind != Event::Text) continue;
            json m = json::parse(e->text, nullptr, false);
            if (m.value("t", "") == "vol_answer") browser.send({{"t", "answer"}, {"sdp", m["sdp"]}});
            if (m.value("t", "") == "vol_ice") browser.send({{"t", "ice"}, {"c", m["c"]}});
        }
        for (auto& r : browser.take_all()) {
            std::string t = r.value("t", "");
            if (t == "ice") central.send(json{{"t", "vol_ice"}, {"pc", "p1"}, {"c", r["c"]}}.dump());
            if (t == "open") ++opened;
            if (t == "msg" && r["label"] == "vexa-vol-ctl") ctl.push_back(json::parse(r["text"].get<std::string>()));
        }
    };
    auto until = [&](auto done, std::chrono::milliseconds timeout) {
        return testing::wait_until([&] { return pump(), done(); }, timeout, 20ms);
    };
    ASSERT_TRUE(until([&] { return opened == 2; }, patient(30000ms)))
        << log_text() << testing::read_file(dir.path() / "browser.log");
    central.send(json{
        {"t", "relay_exit_grant"}, {"vid", "v1"}, {"grant", "x1"}, {"host", "203.0.113.7"}, {"port", server.port()}}
                     .dump());
    // Asked again, once refused, until the grant has reached the session.
    std::size_t asked = 0;
    ASSERT_TRUE(until(
        [&] {
            if (std::count(ctl.begin(), ctl.end(), json({{"t", "opened"}})) > 0) return true;
            if (ctl.size() == asked) {
                browser.send({{"t", "send"}, {"label", "vexa-vol-ctl"}, {"text", R"({"grant":"x1","t":"open_exit"})"}});
                ++asked;
            }
            return false;
        },
        patient(20000ms)))
        << log_text();

    // 100 frames of 40 bytes, one every 50 ms; the page waits 2 s for the
    // last answers.
    auto round_trips = [&](const char* when) {
        browser.send({{"t", "bench"}, {"target", "relay"}, {"n", 100}, {"size", 40}, {"interval", 50}});
        auto result = browser.next("bench_result", 0, patient(60000ms));
        if (!result) return std::vector<double>{};
        auto rtts = (*result)["rtts"].get<std::vector<double>>();
        std::printf("%s: %zu of 100 answered, round trip p50 %.1f ms, p99 %.1f ms\n", when, rtts.size(),
                    percentile(rtts, 0.5), percentile(rtts, 0.99));
        return rtts;
    };
    round_trips("without the flood");

    testing::CentralFlood flood(central, R"({"t":"vol_ice","pc":"nobody","c":{"candidate":"c"}})");
    // Under way.
    ASSERT_TRUE(testing::wait_until([&] { return flood.texts() > 20000; }, 20s));
    const auto texts_before = flood.texts();
    auto rtts = round_trips("under the flood");
    const auto texts_during = flood.texts() - texts_before;
    flood.stop();
    std::printf("%llu texts of the flood meanwhile\n", static_cast<unsigned long long>(texts_during));
    EXPECT_EQ(rtts.size(), 100u) << testing::read_file(dir.path() / "browser.log");
    EXPECT_LE(percentile(rtts, 0.99), double(patient(250ms).count()));
    // The flood went on throughout.
    EXPECT_GT(texts_during, 20000u);
    EXPECT_EQ(testing::count(log_text(), "relay: peer ended"), 0u) << log_text();
}

}  // namespace
}  // namespace quarnel::relay::agent
