// The presence worker against the stand-in Discord, on a clock the test
// moves by hand: throttling, reconnection, hiding, pausing, failed exchanges
// and the shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "services/discord.h"
#include "support/app_fixture.h"
#include "support/discord_standin.h"
#include "support/process.h"

namespace quarnel::discord {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DiscordStandin;

// The worker's clock and wait, moved by the test. The worker's wait returns
// when a command arrives or the clock reaches its end; the test can wait
// until the worker sits in a wait that nothing but the test can end.
class ManualClock {
public:
    using TimePoint = Clock::TimePoint;

    Clock clock() {
        return {
            .now = [this] { return now(); },
            .wait = [this](chan::Receiver<Cmd>& rx, std::optional<Clock::Duration> d) { return wait(rx, d); },
        };
    }

    TimePoint now() {
        std::lock_guard l(m_);
        return now_;
    }
    // The time since the clock's start.
    Clock::Duration elapsed() { return now() - kStart; }

    void send(const chan::Sender<Cmd>& tx, Cmd c) {
        {
            std::lock_guard l(m_);
            ++sent_;
        }
        tx.send(std::move(c));
        changed_.notify_all();
    }
    // Sets the time since the clock's start.
    void set(Clock::Duration since_start) {
        {
            std::lock_guard l(m_);
            now_ = kStart + since_start;
        }
        changed_.notify_all();
    }
    // Waits until the worker waits for a command, has taken every one sent
    // and its wait ends later than now.
    bool idle() {
        std::unique_lock l(m_);
        return changed_.wait_for(l, 10s, [&] { return waiting_ && taken_ == sent_ && now_ < until_; });
    }
    // The length of the worker's last wait (none: without a limit).
    std::optional<Clock::Duration> last_wait() {
        std::lock_guard l(m_);
        return last_wait_;
    }

private:
    static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1000));

    Clock::Received wait(chan::Receiver<Cmd>& rx, std::optional<Clock::Duration> d) {
        std::unique_lock l(m_);
        last_wait_ = d;
        TimePoint until = d ? now_ + *d : TimePoint::max();
        for (;;) {
            l.unlock();
            auto r = rx.try_recv();
            l.lock();
            if (r.first || r.second == chan::RecvError::Disconnected || now_ >= until) {
                if (r.first) ++taken_;
                waiting_ = false;
                changed_.notify_all();
                if (!r.first && r.second != chan::RecvError::Disconnected) r.second = chan::RecvError::Timeout;
                return r;
            }
            waiting_ = true;
            until_ = until;
            changed_.notify_all();
            // Every sender gone is seen on the next turn.
            changed_.wait_for(l, 5ms, [&] { return sent_ > taken_ || now_ >= until; });
        }
    }

    std::mutex m_;
    std::condition_variable changed_;
    TimePoint now_ = kStart;
    TimePoint until_;
    std::optional<Clock::Duration> last_wait_;
    bool waiting_ = false;
    int sent_ = 0, taken_ = 0;
};

Presence card(const std::string& details) {
    Presence p;
    p.details = details;
    p.large_image = "icon";
    return p;
}

class PresenceWorker : public ::testing::Test {
protected:
    void SetUp() override { standin = std::make_unique<DiscordStandin>(runtime.path() / "discord-ipc-0", false); }
    void TearDown() override {
        if (thread.joinable()) {
            auto [tx, rx] = chan::channel<std::monostate>();
            time.send(*commands, cmd::Shutdown{std::move(tx)});
            rx.recv_for(10s);
            thread.join();
        }
    }

    // Starts the worker at the clock's start.
    void start() {
        auto [tx, rx] = chan::channel<Cmd>();
        commands.emplace(std::move(tx));
        discord_ipc::Options ipc;
        ipc.roots = {runtime.path()};
        ipc.connect_timeout = 1s;
        ipc.exchange_timeout = 1s;
        thread = std::thread([this, rx = std::move(rx), ipc]() mutable {
            discord::Worker w("123456789012345678", time.clock(), ipc);
            w.run(rx);
        });
    }
    void send(Cmd c) { time.send(*commands, std::move(c)); }
    // Moves the clock to the time since the start and lets the worker settle.
    void at(Clock::Duration t) {
        time.set(t);
        ASSERT_TRUE(time.idle()) << "the worker does not settle";
    }
    void settle() { ASSERT_TRUE(time.idle()) << "the worker does not settle"; }

    // What the stand-in was sent, as details texts ("-" for a clear).
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& a : standin->activities()) out.push_back(a.is_null() ? "-" : a.value("details", "?"));
        return out;
    }

    testing::LogCapture log;
    testing::TempDir runtime;
    std::unique_ptr<DiscordStandin> standin;
    ManualClock time;
    std::optional<chan::Sender<Cmd>> commands;
    std::thread thread;
};

using Shown = std::vector<std::string>;

TEST_F(PresenceWorker, ConnectsAtOnceShowsTheMenuAndThenWaitsAnHour) {
    standin->listen();
    start();
    settle();
    EXPECT_EQ(shown(), Shown{"In the main menu"});
    EXPECT_EQ(standin->activities()[0], activity(Presence::menu()));
    EXPECT_EQ(time.last_wait(), Clock::Duration(3600s));
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[quarnel_lib::discord][INFO] discord: presence worker up (application 123456789012345678)");
    EXPECT_EQ(lines[1], "[quarnel_lib::discord][INFO] discord: connected");
    EXPECT_EQ(lines[2], "[quarnel_lib::discord][INFO] discord: presence details=\"In the main menu\" state=\"\"");

    // Each message carries this process and a nonce of its own.
    send(cmd::Clear{});
    settle();
    auto messages = standin->messages();
    ASSERT_EQ(messages.size(), 2u);
    std::set<std::string> nonces;
    for (const auto& m : messages) {
        EXPECT_EQ(m["args"]["pid"], ::getpid());
        EXPECT_EQ(m["cmd"], "SET_ACTIVITY");
        nonces.insert(m["nonce"].get<std::string>());
    }
    EXPECT_EQ(nonces.size(), 2u);
}

TEST_F(PresenceWorker, ChangesAreSpacedFifteenSecondsAndBurstsCoalesce) {
    standin->listen();
    start();
    settle();  // the menu at 0 s
    at(20s);
    send(cmd::SetFromPage{card("A")});
    settle();
    EXPECT_EQ(shown(), (Shown{"In the main menu", "A"}));  // 20 s after the menu: at once

    at(25s);
    send(cmd::SetFromPage{card("B")});
    settle();
    EXPECT_EQ(time.last_wait(), Clock::Duration(10s));  // until 35 s
    at(30s);
    send(cmd::Set{card("C")});
    settle();
    at(34s + 999ms);
    EXPECT_EQ(shown(), (Shown{"In the main menu", "A"}));
    at(35s);
    EXPECT_EQ(shown(), (Shown{"In the main menu", "A", "C"}));  // only the latest

    // The same presence again sends nothing.
    at(60s);
    send(cmd::Set{card("C")});
    settle();
    EXPECT_EQ(shown().size(), 3u);
}

TEST_F(PresenceWorker, ClearGoesAtOnceAndResumeWaitsForTheSpacing) {
    standin->listen();
    start();
    settle();
    at(16s);
    send(cmd::SetFromPage{card("A")});
    settle();
    at(18s);
    send(cmd::Clear{});
    settle();
    EXPECT_EQ(shown(), (Shown{"In the main menu", "A", "-"}));

    // The pause outlasts the navigation's presets.
    send(cmd::Set{card("play")});
    settle();
    at(40s);
    EXPECT_EQ(shown().size(), 3u);

    // 22 s after the clear: at once.
    send(cmd::Resume{});
    settle();
    EXPECT_EQ(shown().back(), "play");

    // Within 15 s of the last exchange: at the 15 s mark.
    at(41s);
    send(cmd::Clear{});
    settle();
    at(42s);
    send(cmd::Resume{});
    settle();
    EXPECT_EQ(shown().back(), "-");
    at(55s + 999ms);
    EXPECT_EQ(shown().back(), "-");
    at(56s);
    EXPECT_EQ(shown(), (Shown{"In the main menu", "A", "-", "play", "-", "play"}));

    // A new card ends the pause as well.
    at(80s);
    send(cmd::Clear{});
    settle();
    at(100s);
    send(cmd::SetFromPage{card("B")});
    settle();
    EXPECT_EQ(shown().back(), "B");
}

TEST_F(PresenceWorker, HiddenClearsAndVisibleShowsAgain) {
    standin->listen();
    start();
    settle();
    at(5s);
    send(cmd::Visible{false});
    settle();
    EXPECT_EQ(shown(), (Shown{"In the main menu", "-"}));
    // While hidden, changes are kept but not shown.
    send(cmd::SetFromPage{card("A")});
    settle();
    at(30s);
    EXPECT_EQ(shown().size(), 2u);
    at(31s);
    send(cmd::Visible{true});
    settle();
    EXPECT_EQ(shown(), (Shown{"In the main menu", "-", "A"}));
    // Shown again within 15 s of the clear: at the mark.
    at(40s);
    send(cmd::Visible{false});
    settle();
    at(41s);
    send(cmd::Visible{true});
    settle();
    EXPECT_EQ(shown().back(), "-");
    at(55s);
    EXPECT_EQ(shown().back(), "A");
}

TEST_F(PresenceWorker, ADiscordThatStartsLateIsFoundThirtySecondsLater) {
    start();
    settle();  // the first attempt at 0 s found nothing
    EXPECT_EQ(time.last_wait(), Clock::Duration(30s));
    send(cmd::SetFromPage{card("A")});  // kept meanwhile
    settle();
    standin->listen();
    at(29s + 999ms);
    EXPECT_EQ(standin->accepted(), 0);
    at(30s);
    EXPECT_EQ(standin->handshakes().size(), 1u);
    EXPECT_EQ(shown(), Shown{"A"});
    EXPECT_EQ(log.text().find("lost"), std::string::npos) << log.text();
}

TEST_F(PresenceWorker, ARestartedDiscordGetsThePresenceAgain) {
    standin->listen();
    start();
    settle();
    standin->stop();
    standin->listen();
    at(20s);
    send(cmd::SetFromPage{card("A")});
    settle();
    EXPECT_TRUE(log.wait_for("[INFO] discord: lost (write failed: Broken pipe); will reconnect", 1s)) << log.text();
    at(49s);
    EXPECT_EQ(standin->handshakes().size(), 1u);
    at(50s);
    EXPECT_EQ(standin->handshakes().size(), 2u);
    EXPECT_EQ(shown(), (Shown{"In the main menu", "A"}));
}

TEST_F(PresenceWorker, FailedExchangesReconnectAndRejectedCardsCountAsSent) {
    struct Case {
        const char* name;
        DiscordStandin::Faults faults;
        std::string reason;
    } cases[] = {
        {"closed mid-exchange", {.close_on_activity = true}, "read failed: connection closed by Discord"},
        {"too slow", {.delay = 2500ms}, "read failed: timed out"},
        {"oversized answer", {.oversized = true}, "read failed: frame of 65537 bytes is over the 65536-byte limit"},
    };
    standin->listen();
    start();
    settle();
    auto t = 0s;
    int handshakes = 1;
    for (const auto& c : cases) {
        log.clear();
        standin->set_faults(c.faults);
        t += 60s;  // 30 s after the last exchange
        at(t);
        send(cmd::SetFromPage{card(c.name)});
        settle();
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[quarnel_lib::discord][INFO] discord: lost (" + c.reason +
                                                        "); will reconnect"})
            << c.name;
        standin->set_faults({});
        at(t + 29s);
        EXPECT_EQ(standin->handshakes().size(), std::size_t(handshakes)) << c.name;
        at(t + 30s);
        EXPECT_EQ(standin->handshakes().size(), std::size_t(++handshakes)) << c.name;
        EXPECT_EQ(shown().back(), c.name) << c.name;
    }

    // A rejection is logged with Discord's data and not sent again.
    standin->set_faults({.reject_activity = true});
    log.clear();
    at(t + 60s);
    send(cmd::SetFromPage{card("rejected")});
    settle();
    EXPECT_EQ(log.lines()[0],
              "[quarnel_lib::discord][WARN] discord: rejected the card: "
              "{\"code\":4000,\"message\":\"child \\\"activity\\\" fails\"}");
    auto count = standin->messages().size();
    at(t + 200s);
    send(cmd::SetFromPage{card("rejected")});
    settle();
    EXPECT_EQ(standin->messages().size(), count);
    EXPECT_EQ(standin->handshakes().size(), std::size_t(handshakes));
}

TEST_F(PresenceWorker, AnsweringPingsOnTheWay) {
    standin->listen();
    standin->set_faults({.ping_first = true});
    start();
    settle();
    EXPECT_EQ(shown(), Shown{"In the main menu"});
    EXPECT_TRUE(testing::wait_until([&] { return standin->pongs() == 1; }));
}

TEST_F(PresenceWorker, ShutdownClearsClosesAndReplies) {
    struct Case {
        const char* name;
        bool listening;
        bool hidden;
        Shown expected;
    } cases[] = {
        {"shown", true, false, {"In the main menu", "-"}},
        {"nothing shown", true, true, {"In the main menu", "-"}},
        {"not connected", false, false, {}},
    };
    standin.reset();  // each case has a stand-in of its own
    for (const auto& c : cases) {
        DiscordStandin d(runtime.path() / "discord-ipc-0", c.listening);
        ManualClock clock;
        auto [tx, rx] = chan::channel<Cmd>();
        discord_ipc::Options ipc;
        ipc.roots = {runtime.path()};
        std::thread t([&clock, rx = std::move(rx), ipc]() mutable {
            discord::Worker w("123456789012345678", clock.clock(), ipc);
            w.run(rx);
        });
        ASSERT_TRUE(clock.idle());
        if (c.hidden) {
            clock.send(tx, cmd::Visible{false});
            ASSERT_TRUE(clock.idle());
        }
        auto [reply_tx, reply_rx] = chan::channel<std::monostate>();
        auto count = d.messages().size();
        clock.send(tx, cmd::Shutdown{std::move(reply_tx)});
        auto [reply, error] = reply_rx.recv_for(5s);
        EXPECT_TRUE(reply) << c.name;
        t.join();
        std::vector<std::string> got;
        for (const auto& a : d.activities()) got.push_back(a.is_null() ? "-" : a.value("details", "?"));
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.hidden) {
            EXPECT_EQ(d.messages().size(), count) << c.name;  // the clear was already sent
        }
        // The worker closed its connection.
        EXPECT_TRUE(testing::wait_until([&] { return d.open_connections() == 0; })) << c.name;
    }
}

TEST_F(PresenceWorker, EndsWithoutClearingWhenEverySenderIsGone) {
    standin->listen();
    start();
    settle();
    commands.reset();
    thread.join();
    EXPECT_EQ(shown(), Shown{"In the main menu"});
}

TEST(WorkerWait, AtLeastFiftyMillisecondsAndNoneWithoutADeadline) {
    using TP = Clock::TimePoint;
    TP now(std::chrono::hours(5));
    struct Case {
        std::optional<TP> deadline;
        std::optional<Clock::Duration> wait;
    } cases[] = {
        {now + 10s, Clock::Duration(10s)},  {now + 51ms, Clock::Duration(51ms)}, {now + 50ms, Clock::Duration(50ms)},
        {now + 1ms, Clock::Duration(50ms)}, {now, Clock::Duration(50ms)},        {now - 3s, Clock::Duration(50ms)},
        {TP::min(), Clock::Duration(50ms)}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(discord::Worker::wait_time(c.deadline, now), c.wait);
}

}  // namespace
}  // namespace quarnel::discord
