// The agent in-process against the loopback stand-in of the central
// service, on a manual clock: the session's opening, its intervals, the
// back-off, the pause and the refusal, the stop signal in every wait, and a
// central service that floods it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "relay/agent.h"
#include "relay_app_test.h"
#include "support/central_standin.h"

namespace quarnel::relay::agent {
namespace {

using nlohmann::json;
using testing::Act;
using testing::CentralStandin;
using Event = CentralStandin::Event;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

class AgentRun : public RelayAppTest {
protected:
    void SetUp() override {
        RelayAppTest::SetUp();
        set_on_change([this](platform::App&) { ++refreshes; });
    }
    void TearDown() override {
        set_on_change(nullptr);
        if (thread_.joinable()) {
            stop_.reset();
            thread_.join();
        }
        origin_.reset();
        RelayAppTest::TearDown();
    }

    CentralStandin::Options central_options(std::vector<Act> script = {}, Act then = Act{Act::Nothing}) {
        CentralStandin::Options o;
        o.script = std::move(script);
        o.then = then;
        o.expect = CentralStandin::Options::Auth{"run-token", "relay", std::nullopt};
        o.clock = [c = clock] { return c->now(); };
        return o;
    }

    void start(const std::string& origin) {
        origin_.reset();  // the earlier value back first
        origin_ = std::make_unique<testing::ScopedEnv>("VEXA_ORIGIN", origin);
        auto [tx, rx] = watch::make<bool>(false);
        stop_.emplace(std::move(tx));
        Options o;
        o.clock = clock;
        o.ask_visible = [this](std::function<void(bool)> answer) { answer(visible.load()); };
        thread_ = std::thread([this, o, rx = std::move(rx)]() mutable {
            GMainContext* ctx = g_main_context_new();
            g_main_context_push_thread_default(ctx);
            run(*app, "run-token", std::move(rx), stats, o);
            testing::iterate(ctx);
            g_main_context_pop_thread_default(ctx);
            g_main_context_unref(ctx);
            ended.store(true);
        });
    }
    void start(const CentralStandin& central) { start(central.origin()); }

    // Stops the agent; how long it took to end.
    Clock::duration stop() {
        auto t0 = Clock::now();
        stop_->send(true);
        EXPECT_TRUE(testing::wait_until([&] { return ended.load(); }, 20s, 1ms));
        auto took = Clock::now() - t0;
        thread_.join();
        return took;
    }

    // The next message of the type with its time on the manual clock.
    json next(CentralStandin& central, const std::string& type, std::chrono::milliseconds timeout = 20s) {
        auto e = central.next_message(type, timeout);
        if (!e) return json();
        last_at = e->at;
        return json::parse(e->text);
    }
    // Waits for the session's opening (its "auth" and the first
    // "relay_stats", sent once its intervals run); its start on the clock.
    Instant open(CentralStandin& central) {
        auto hello = central.next_of(Event::Connected);
        EXPECT_TRUE(hello);
        auto at = hello ? hello->at : Instant{};
        EXPECT_FALSE(next(central, "auth").is_null());
        EXPECT_FALSE(next(central, "relay_stats").is_null());
        return at;
    }
    // Waits until the agent waits on the clock for exactly this long, and for
    // nothing else (a session that has ended has let go of its intervals).
    bool waits_for(Duration d) {
        return testing::wait_until([&] { return clock->pending() == 1 && clock->next_due() == d; }, 20s, 1ms);
    }

    std::unique_ptr<testing::ScopedEnv> origin_;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RelayStats> stats = std::make_shared<RelayStats>();
    std::atomic<bool> visible{true};
    std::optional<StopSender> stop_;
    std::thread thread_;
    std::atomic<bool> ended{false};
    std::atomic<int> refreshes{0};
    Instant last_at;
};

TEST_F(AgentRun, TheSessionOpensWithAuthThenStatsThenAnswersReady) {
    CentralStandin central(central_options());
    start(central);
    auto hello = central.next_of(Event::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text, "/api/social/ws");
    EXPECT_EQ(hello->origin, central.origin());
    auto auth = central.next_of(Event::Text);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->text, R"({"broker_token":"run-token","role":"relay","t":"auth"})");
    // At the loop's start, before any "ready".
    auto first = central.next_of(Event::Text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, R"({"accepting":false,"bytes_down":0,"bytes_up":0,"sessions":0,"t":"relay_stats"})");

    central.send(R"({"t":"ready"})");
    auto answer = next(central, "relay_hello");
    EXPECT_EQ(answer.dump(),
              R"({"accepting":false,"cap_kbps":2000,"max_sessions":4,"t":"relay_hello","v":1,"version":"1.41.1+4"})");
    central.send(R"({"t":"relay_ready","vid":"v1","edges":["e1"]})");
    ASSERT_TRUE(testing::wait_until([&] { return stats->connected.load(); }));
    EXPECT_TRUE(wait_for_log("[quarnel_lib::relay::agent][INFO] relay: registered (1 edge host(s))\n"));
    EXPECT_LT(stop(), 1s);
    EXPECT_FALSE(stats->connected.load());
    auto closed = central.next_of(Event::Closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1005) << "a close frame without a code";
    EXPECT_TRUE(wait_for_log("[quarnel_lib::relay::agent][INFO] relay: agent stopped\n"));
    EXPECT_EQ(log_text().find("run-token"), std::string::npos);
}

TEST_F(AgentRun, AcceptingFollowsTheWindowsAndStatsComeEveryTwentySeconds) {
    CentralStandin central(central_options());
    start(central);
    Instant t0 = open(central);

    visible = false;
    clock->advance(2s);
    auto taking = next(central, "relay_stats");
    ASSERT_FALSE(taking.is_null());
    EXPECT_TRUE(taking["accepting"].get<bool>());
    EXPECT_EQ(last_at - t0, 2s);
    EXPECT_TRUE(wait_for_log("[quarnel_lib::relay::agent][INFO] relay: in the tray \u2014 taking players\n"));
    EXPECT_TRUE(stats->accepting.load());

    clock->advance(2s);  // no change: nothing sent
    EXPECT_TRUE(next(central, "relay_stats", 300ms).is_null());
    visible = true;
    clock->advance(2s);
    auto paused = next(central, "relay_stats");
    ASSERT_FALSE(paused.is_null());
    EXPECT_FALSE(paused["accepting"].get<bool>());
    EXPECT_EQ(last_at - t0, 6s);
    EXPECT_TRUE(wait_for_log("[quarnel_lib::relay::agent][INFO] relay: game window open \u2014 no new players\n"));

    clock->advance(14s);
    auto tick = next(central, "relay_stats");
    ASSERT_FALSE(tick.is_null());
    EXPECT_EQ(last_at - t0, 20s);
    EXPECT_EQ(tick.dump(), R"({"accepting":false,"bytes_down":0,"bytes_up":0,"sessions":0,"t":"relay_stats"})");
}

TEST_F(AgentRun, TheTokenIsRenewedEveryDay) {
    CentralStandin central(central_options());
    start(central);
    Instant t0 = open(central);
    clock->advance(24h - 1s);
    EXPECT_TRUE(next(central, "broker_renew", 300ms).is_null());
    clock->advance(1s);
    auto renew = next(central, "broker_renew");
    ASSERT_FALSE(renew.is_null());
    EXPECT_EQ(renew.dump(), R"({"t":"broker_renew"})");
    EXPECT_EQ(last_at - t0, 24h);
    clock->advance(24h);
    ASSERT_FALSE(next(central, "broker_renew").is_null());
    EXPECT_EQ(last_at - t0, 48h);
}

TEST_F(AgentRun, QuickFailuresBackOffTwoFourEightUpToTwoMinutes) {
    CentralStandin central(central_options({}, Act{Act::Close, 1000}));
    start(central);
    std::vector<std::chrono::seconds> waits;
    std::optional<Instant> previous;
    for (int i = 0; i < 9; ++i) {
        auto c = central.next_of(Event::Connected);
        ASSERT_TRUE(c) << i;
        if (previous) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(c->at - *previous));
        previous = c->at;
        std::chrono::seconds expected = std::min(std::chrono::seconds(2 << i), std::chrono::seconds(120));
        ASSERT_TRUE(waits_for(expected)) << i;
        if (i == 8) break;
        // Not a moment early.
        clock->advance(expected - 1s);
        EXPECT_FALSE(central.next_of(Event::Connected, 200ms)) << i;
        clock->advance(1s);
    }
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<seconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(64),
                                           seconds(120), seconds(120)}));
    for (const char* line : {"relay: reconnecting in 2s\n", "relay: reconnecting in 64s\n"})
        EXPECT_EQ(testing::count(log_text(), line), 1u) << line;
    EXPECT_EQ(testing::count(log_text(), "relay: reconnecting in 120s\n"), 3u);
    EXPECT_EQ(log_text().find("WARN"), std::string::npos) << "a close is no failure to log: " << log_text();
}

TEST_F(AgentRun, ASessionOfMoreThanAMinuteStartsTheBackOffAgain) {
    CentralStandin central(central_options({Act{Act::Close, 1000}, Act{Act::Close, std::nullopt}}));
    start(central);
    ASSERT_TRUE(central.next_of(Event::Connected));
    ASSERT_TRUE(waits_for(2s));
    clock->advance(2s);
    ASSERT_TRUE(central.next_of(Event::Connected));
    ASSERT_TRUE(waits_for(4s)) << "a close without a code reconnects after the back-off too";
    clock->advance(4s);
    open(central);
    clock->advance(61s);
    central.close(1000);
    EXPECT_TRUE(waits_for(2s));
}

TEST_F(AgentRun, CloseCode4003PausesHalfAnHour) {
    CentralStandin central(central_options({Act{Act::Close, 4003}}));
    start(central);
    ASSERT_TRUE(central.next_of(Event::Connected));
    ASSERT_TRUE(waits_for(1800s));
    EXPECT_TRUE(
        wait_for_log("[quarnel_lib::relay::agent][WARN] relay: central is not accepting volunteers here right "
                     "now \u2014 asking again in 30 min\n"));
    EXPECT_EQ(log_text().find("reconnecting"), std::string::npos);
    clock->advance(1799s);
    EXPECT_FALSE(central.next_of(Event::Connected, 200ms));
    clock->advance(1s);
    EXPECT_TRUE(central.next_of(Event::Connected));
}

TEST_F(AgentRun, CloseCode4001EndsTheAgentAndForgetsTheToken) {
    testing::write_file(*R.token_path, "run-token");
    R.token = "run-token";
    CentralStandin central(central_options({}, Act{Act::Close, 4001}));
    start(central);
    ASSERT_TRUE(testing::wait_until([&] { return ended.load(); }, 20s));
    thread_.join();
    EXPECT_FALSE(std::filesystem::exists(*R.token_path));
    EXPECT_EQ(R.token, std::nullopt);
    EXPECT_NE(log_text().find("[quarnel_lib::relay::agent][WARN] relay: central refused the pairing token \u2014 "
                              "waiting to be re-paired\n"),
              std::string::npos);
    EXPECT_NE(log_text().find("relay: agent stopped\n"), std::string::npos);
    EXPECT_EQ(central.sessions_started(), 1);
}

TEST_F(AgentRun, ARotatedTokenIsUsedByTheNextConnection) {
    CentralStandin::Options o = central_options({Act{Act::Nothing}});
    o.expect.reset();
    CentralStandin central(o);
    start(central);
    ASSERT_TRUE(central.next_of(Event::Connected));
    central.send(R"({"t":"broker_token","token":"0123456789"})");
    central.send(R"({"t":"broker_token","token":")" + std::string(5000, 'x') + R"("})");
    ASSERT_TRUE(testing::wait_until([] {
        std::lock_guard l(R.token_mutex);
        return R.token == "0123456789";
    }));
    central.close(1000);
    ASSERT_TRUE(waits_for(2s));
    clock->advance(2s);
    ASSERT_TRUE(central.next_of(Event::Connected));
    auto auth = central.next_of(Event::Text);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->text, R"({"broker_token":"0123456789","role":"relay","t":"auth"})");
    EXPECT_EQ(testing::read_file(*R.token_path), "0123456789");
}

// A text of the central service of up to 16384 bytes is handled, a longer
// one is ignored, whether it comes in one frame or in many.
TEST_F(AgentRun, TextsUpTo16384BytesAreHandledLongerOnesIgnored) {
    CentralStandin central(central_options());
    start(central);
    open(central);
    // A registration with `edges` edge hosts, padded to `size` bytes.
    auto ready = [](int edges, std::size_t size) {
        json m = {{"t", "relay_ready"}, {"vid", "v"}, {"edges", json::array()}, {"pad", ""}};
        for (int i = 0; i < edges; ++i) m["edges"].push_back("e" + std::to_string(i));
        m["pad"] = std::string(size - m.dump().size(), 'p');
        return m.dump();
    };
    struct Case {
        std::size_t size;
        bool fragmented;
        bool handled;
    } cases[] = {{16385, false, false}, {16385, true, false}, {16384, false, true}, {16384, true, true}};
    int edges = 0;
    for (const auto& c : cases) {
        std::string text = ready(++edges, c.size);
        ASSERT_EQ(text.size(), c.size);
        central.send_raw(c.fragmented ? testing::ws_fragmented(1, text, 1000) : testing::ws_frame(1, true, text));
    }
    ASSERT_TRUE(wait_for_log("relay: registered (4 edge host(s))\n"));
    edges = 0;
    for (const auto& c : cases) {
        std::string line = "relay: registered (" + std::to_string(++edges) + " edge host(s))\n";
        EXPECT_EQ(testing::count(log_text(), line), c.handled ? 1u : 0u)
            << c.size << (c.fragmented ? " in fragments" : "");
    }
}

TEST_F(AgentRun, TheStopSignalEndsEveryWaitAtOnce) {
    {
        CentralStandin central(central_options({}, Act{Act::Close, 1000}));
        start(central);
        ASSERT_TRUE(waits_for(2s));
        EXPECT_LT(stop(), 1s) << "in the back-off";
    }
    ended = false;
    {
        CentralStandin central(central_options({}, Act{Act::Close, 4003}));
        start(central);
        ASSERT_TRUE(waits_for(1800s)) << clock->pending();
        EXPECT_LT(stop(), 1s) << "in the pause";
    }
    ended = false;
    {
        // A server that takes the connection and never answers it.
        CentralStandin central(central_options());
        central.freeze();
        start(central);
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(stop(), 1s) << "while connecting";
        central.thaw();
    }
    EXPECT_EQ(testing::count(log_text(), "relay: agent stopped\n"), 3u);
}

TEST_F(AgentRun, AnUnformableCentralUrlEndsTheAgentAndAnUnreachableOneIsRetried) {
    start("vexa.example");
    ASSERT_TRUE(testing::wait_until([&] { return ended.load(); }, 20s));
    thread_.join();
    EXPECT_NE(log_text().find("[quarnel_lib::relay::agent][ERROR] relay: bad central url: "), std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("reconnecting"), std::string::npos);

    ended = false;
    clear_log();
    start("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    ASSERT_TRUE(waits_for(2s));
    EXPECT_NE(log_text().find("[quarnel_lib::relay::agent][WARN] relay: could not reach central: "), std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("relay: reconnecting in 2s\n"), std::string::npos);
}

TEST_F(AgentRun, AnAcceptedOfferRunsAPeerTaskThatReportsItsEnd) {
    visible = false;
    CentralStandin central(central_options());
    start(central);
    open(central);
    central.send(R"({"t":"relay_ready","vid":"v1"})");
    ASSERT_TRUE(testing::wait_until([&] { return stats->accepting.load() && stats->connected.load(); }));
    central.send(R"({"t":"vol_offer","vid":"v1","pc":"p1","sdp":{"type":"offer","sdp":"v=0"}})");
    EXPECT_TRUE(wait_for_log("[quarnel_lib::relay::agent][INFO] relay: peer ended: "));
    EXPECT_TRUE(testing::wait_until([&] { return stats->sessions.load() == 0; }));
    // The next stats count the peers the session still has: none.
    clock->advance(20s);
    auto tick = next(central, "relay_stats");
    ASSERT_FALSE(tick.is_null());
    EXPECT_EQ(tick["sessions"], 0);
}

// A central service that floods the relay with small texts, sends texts of
// 1 MiB, deeply nested JSON and invalid UTF-8: memory stays bounded and the
// stop signal still ends the agent within a second.
TEST_F(AgentRun, AFloodingCentralNeitherGrowsMemoryNorHoldsTheStop) {
    CentralStandin central(central_options());
    start(central);
    open(central);
    std::string nested = std::string(8000, '[') + std::string(8000, ']');
    auto round = [&] {
        central.flood(R"({"t":"vol_ice","pc":"nobody","c":{"candidate":"c"}})", 10000);
        central.flood(std::string(1024 * 1024, ' ') + R"({"t":"ready"})", 20);
        central.flood(nested, 50);
        // The marker: answered once everything before it was read.
        central.send(R"({"t":"ready"})");
        return !next(central, "relay_hello", 30s).is_null();
    };
    ASSERT_TRUE(round());
    std::size_t after_first = rss_kib();
    ASSERT_TRUE(round());
    ASSERT_TRUE(round());
    std::size_t after_third = rss_kib();
    EXPECT_LT(after_third, after_first + 16 * 1024) << after_first << " KiB, then " << after_third << " KiB";
    EXPECT_EQ(testing::count(log_text(), "WARN"), 0u) << "ignored without a word";

    // Invalid UTF-8 ends the connection; the next comes after the back-off.
    central.send_unchecked("{\"t\":\"\xff\xfe\"}");
    ASSERT_TRUE(waits_for(2s));
    clock->advance(2s);
    open(central);

    central.flood(R"({"t":"vol_close","pc":"nobody"})", 200000);
    std::this_thread::sleep_for(100ms);
    auto took = stop();
    EXPECT_LT(took, 1s);
    std::printf("stopped %lld ms after the signal, under the flood\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace quarnel::relay::agent
