#include "base/mailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

using namespace std::chrono_literals;

struct Context {
    GMainContext* ctx = g_main_context_new();
    ~Context() { g_main_context_unref(ctx); }
    template <typename C>
    bool run_until(C&& done, std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(ctx, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST(Mailbox, ValuesFromOtherThreadsArriveInOrderThenClosed) {
    Context c;
    auto [tx, rx] = mailbox::channel<int>();
    std::vector<int> got;
    bool closed = false;
    EXPECT_TRUE(tx.send(-1));  // before the start: kept
    rx.start(
        c.ctx, [&](int v) { got.push_back(v); }, [&] { closed = true; });
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    producer.join();
    ASSERT_TRUE(c.run_until([&] { return closed; }));
    ASSERT_EQ(got.size(), 1001u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i + 1], i);
}

TEST(Mailbox, ABusyQueueLeavesRoomForTheContextsOtherSources) {
    Context c;
    auto [tx, rx] = mailbox::channel<int>();
    for (int i = 0; i < 1000; ++i) tx.send(i);
    int handled = 0, ticks = 0;
    rx.start(
        c.ctx, [&](int) { ++handled; }, {}, 10);
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        idle,
        [](gpointer p) -> gboolean {
            ++*static_cast<int*>(p);
            return G_SOURCE_CONTINUE;
        },
        &ticks, nullptr);
    g_source_attach(idle, c.ctx);
    ASSERT_TRUE(c.run_until([&] { return handled == 1000; }));
    // 100 dispatches of 10: the idle source ran between them.
    EXPECT_GE(ticks, 90);
    g_source_destroy(idle);
    g_source_unref(idle);
}

TEST(Mailbox, SendsFailOnceTheReceiverIsGoneAndPausedValuesWait) {
    Context c;
    auto [tx, rx] = mailbox::channel<std::string>();
    std::vector<std::string> got;
    rx.start(c.ctx, [&](std::string v) { got.push_back(v); });
    rx.pause();
    tx.send("a");
    c.run_until([] { return false; }, 50ms);
    EXPECT_TRUE(got.empty());
    rx.resume();
    ASSERT_TRUE(c.run_until([&] { return got.size() == 1; }));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("b"));
    c.run_until([] { return false; }, 20ms);
    EXPECT_EQ(got, std::vector<std::string>{"a"});
}

TEST(Mailbox, AHandlerMayDestroyItsReceiver) {
    Context c;
    auto [tx, rx] = mailbox::channel<int>();
    auto owned = std::make_unique<mailbox::Receiver<int>>(std::move(rx));
    int calls = 0;
    owned->start(c.ctx, [&](int) {
        ++calls;
        owned.reset();
    });
    tx.send(1);
    tx.send(2);
    ASSERT_TRUE(c.run_until([&] { return calls > 0; }));
    c.run_until([] { return false; }, 20ms);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(tx.send(3));
}

}  // namespace
}  // namespace quarnel
