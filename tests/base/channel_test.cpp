#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace quarnel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ValuesSentBeforeTheLastSenderWentAreReceivedThenDisconnected) {
    auto [tx, rx] = chan::channel<std::string>();
    {
        auto copy = tx;
        EXPECT_TRUE(copy.send("a"));
    }
    EXPECT_TRUE(tx.send("b"));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv().first, "a");
    EXPECT_EQ(rx.recv().first, "b");
    auto [none, why] = rx.recv();
    EXPECT_FALSE(none);
    EXPECT_EQ(why, chan::RecvError::Disconnected);
}

TEST(Channel, AWaitEndsAtItsTimeOrWithAValueFromAnotherThread) {
    auto [tx, rx] = chan::channel<int>();
    auto [none, why] = rx.recv_for(20ms);
    EXPECT_FALSE(none);
    EXPECT_EQ(why, chan::RecvError::Timeout);
    EXPECT_EQ(rx.try_recv().second, chan::RecvError::Empty);

    std::thread sender([tx = std::move(tx)] {
        std::this_thread::sleep_for(20ms);
        tx.send(7);
    });
    EXPECT_EQ(rx.recv_for(10s).first, 7);
    sender.join();
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneOrAssignedOver) {
    auto [tx1, rx1] = chan::channel<int>();
    auto [tx2, rx2] = chan::channel<int>();
    EXPECT_TRUE(tx1.send(1));
    // The receiver now reads the second channel: nobody reads the first.
    rx1 = std::move(rx2);
    EXPECT_FALSE(tx1.send(2));
    EXPECT_TRUE(tx2.send(3));
    EXPECT_EQ(rx1.try_recv().first, 3);
    { auto gone = std::move(rx1); }
    EXPECT_FALSE(tx2.send(4));
}

}  // namespace
}  // namespace quarnel
