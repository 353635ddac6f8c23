// The watch: changes told once per turn, the sender's end, a change before
// the start, and a change from another thread waking a blocked context.
#include "base/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quarnel::watch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A context of the test's own, run by hand on the test thread.
struct Context {
    GMainContext* ctx = g_main_context_new();
    ~Context() {
        testing::iterate(ctx);
        g_main_context_unref(ctx);
    }
    template <typename P>
    bool run_until(P&& done) {
        return testing::wait_until([&] { return testing::iterate(ctx), done(); }, 5s, 1ms);
    }
    void turns(int n) {
        for (int i = 0; i < n; ++i) g_main_context_iteration(ctx, FALSE);
    }
};

TEST(Watch, ChangesAreToldOnceEachTurnAndTheSendersEndIsAChange) {
    Context c;
    auto [tx, rx] = make<int>(0);
    int told = 0;
    std::vector<int> values;
    rx.start(c.ctx, [&, &rx = rx] {
        ++told;
        values.push_back(rx.value());
    });
    c.turns(5);
    EXPECT_EQ(told, 0) << "nothing changed yet";
    tx.send(1);
    tx.send(2);
    tx.send(3);
    ASSERT_TRUE(c.run_until([&] { return told >= 1; }));
    c.turns(5);
    EXPECT_EQ(values, std::vector<int>{3});
    EXPECT_FALSE(rx.sender_gone());
    { auto gone = std::move(tx); }
    ASSERT_TRUE(c.run_until([&] { return told == 2; }));
    EXPECT_TRUE(rx.sender_gone());
    c.turns(5);
    EXPECT_EQ(told, 2) << "the end is told once";
}

TEST(Watch, AChangeBeforeTheStartIsToldAtTheStartAndNotAgainAfterARestart) {
    Context c;
    auto [tx, rx] = make<bool>(false);
    tx.send(true);
    int told = 0;
    rx.start(c.ctx, [&] { ++told; });
    ASSERT_TRUE(c.run_until([&] { return told == 1; }));
    EXPECT_TRUE(rx.value());
    rx.stop();
    rx.start(c.ctx, [&] { ++told; });
    c.turns(5);
    EXPECT_EQ(told, 1) << "a change already seen is not told again";
}

TEST(Watch, AChangeFromAnotherThreadWakesABlockedContextAtOnce) {
    Context c;
    auto [tx, rx] = make<bool>(false);
    Clock::time_point got{};
    rx.start(c.ctx, [&] { got = Clock::now(); });
    Clock::time_point sent{};
    std::thread later([&, tx = std::move(tx)] {
        std::this_thread::sleep_for(200ms);
        sent = Clock::now();
        tx.send(true);
    });
    while (got == Clock::time_point{}) g_main_context_iteration(c.ctx, TRUE);  // blocks until woken
    later.join();
    EXPECT_LT(got - sent, 50ms);
    EXPECT_TRUE(rx.value());
}

TEST(Watch, TheReceiverMayGoInsideItsHandler) {
    Context c;
    auto [tx, rx] = make<int>(0);
    auto owned = std::make_unique<Receiver<int>>(std::move(rx));
    int told = 0;
    owned->start(c.ctx, [&] {
        ++told;
        owned.reset();
    });
    tx.send(1);
    ASSERT_TRUE(c.run_until([&] { return told == 1; }));
    tx.send(2);
    c.turns(5);
    EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace quarnel::watch
