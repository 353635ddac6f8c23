// The mirror uploader against the stand-in edge on loopback.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/edge_fixture.h"
#include "relay/mirror.h"
#include "support/app_fixture.h"

namespace quarnel::relay::agent {
namespace {

using namespace std::chrono_literals;
using testing::EdgeStandin;
using Kind = EdgeStandin::Event::Kind;

// The budget's clock, moved by the tests.
Budget::Clock::time_point fake_now = Budget::Clock::time_point{} + 1000s;
Budget::Clock::time_point fake_clock() { return fake_now; }

class MirrorUploadTest : public EdgeFixture {
protected:
    void SetUp() override {
        EdgeFixture::SetUp();
        if (IsSkipped()) return;
        budget_ = std::make_shared<Budget>(&fake_clock);
        mirror_.edge = options_;
        mirror_.interval = 200ms;
    }

    void before_teardown() override {
        tx_.reset();
        spin(100ms);
    }

    std::string url() const { return "wss://" + edge_->host() + "/m/1"; }

    void start(std::string url) {
        auto [tx, rx] = mailbox::channel<MirrorRec>();
        tx_ = std::move(tx);
        run_mirror(std::move(url), std::move(rx), budget_, mirror_);
    }

    void record(std::string data, std::uint64_t time, bool from_server) {
        ASSERT_TRUE(tx_->send(MirrorRec{{data.begin(), data.end()}, time, from_server}));
    }

    // The next batch the edge receives, decoded.
    std::optional<std::vector<testing::MirroredDatagram>> next_batch(std::chrono::milliseconds timeout = 5s) {
        auto got = edge_event(Kind::Binary, timeout);
        if (!got) return std::nullopt;
        auto batch = testing::decode_mirror_batch(got->data);
        EXPECT_TRUE(batch) << "not a mirror batch";
        return batch;
    }

    // Whether the edge sees a connection within the time.
    bool connected_within(std::chrono::milliseconds time) { return edge_event(Kind::Connected, time).has_value(); }

    std::shared_ptr<Budget> budget_;
    MirrorOptions mirror_;
    std::optional<mailbox::Sender<MirrorRec>> tx_;
    testing::LogCapture log_;
};

TEST_F(MirrorUploadTest, AnExitThatForwardsNothingNeverConnects) {
    start(url());
    EXPECT_FALSE(connected_within(700ms));
    tx_.reset();
    EXPECT_FALSE(connected_within(300ms));
    EXPECT_EQ(edge_->latest_session(), 0);
}

TEST_F(MirrorUploadTest, BatchesCarryTheDatagramsInOrderOverOneConnection) {
    start(url());
    const std::uint64_t t0 = 1733250000123;
    record(
        "\xff\xff\xff\xff"
        "TSource Engine Query",
        t0, false);
    record(
        "\xff\xff\xff\xff"
        "I\x30map",
        t0 + 12, true);
    record(std::string(1400, 'x'), t0 + 5000, true);
    auto batch = next_batch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_EQ((*batch)[0].data,
              "\xff\xff\xff\xff"
              "TSource Engine Query");
    EXPECT_FALSE((*batch)[0].from_server);
    EXPECT_EQ((*batch)[0].time, t0);
    EXPECT_EQ((*batch)[1].data,
              "\xff\xff\xff\xff"
              "I\x30map");
    EXPECT_TRUE((*batch)[1].from_server);
    EXPECT_EQ((*batch)[1].time, t0 + 12);
    EXPECT_EQ((*batch)[2].time, t0 + 5000);

    record("later", t0 + 6000, false);
    auto second = next_batch();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].time, t0 + 6000);
    EXPECT_EQ(edge_->latest_session(), 1);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MirrorUploadTest, AFullBatchGoesOutWithoutWaitingForTheTick) {
    mirror_.interval = 1h;
    start(url());
    for (int i = 0; i < 131; ++i) record(std::string(993, static_cast<char>(i)), 1000 + i, i % 2 == 0);
    EXPECT_FALSE(next_batch(500ms));
    record(std::string(993, 'z'), 2000, true);
    auto batch = next_batch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 132u);
    EXPECT_EQ((*batch)[131].data, std::string(993, 'z'));
}

TEST_F(MirrorUploadTest, TheExitsEndSendsTheLastBatchAndClosesTheConnection) {
    mirror_.interval = 1h;
    start(url());
    record("a", 10, false);
    record("b", 11, true);
    tx_.reset();
    auto batch = next_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 2u);
    auto closed = edge_event(Kind::Closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
}

TEST_F(MirrorUploadTest, ABatchTheBudgetRefusesIsDroppedSilently) {
    start(url());
    ASSERT_FALSE(budget_->take(Budget::limit + 1));  // this window is spent
    record("refused", 1, false);
    EXPECT_FALSE(connected_within(600ms));
    fake_now += 1s;  // a new window
    record("accepted", 2, false);
    auto batch = next_batch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].data, "accepted");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MirrorUploadTest, AnUnreachableHostCostsOneLinePerBatchAndRecordingResumesOnceItAnswers) {
    int port = testing::closed_port();
    edge_.reset();
    start("wss://127.0.0.1:" + std::to_string(port) + "/m/1");
    // Three batches, then ticks with nothing to send.
    for (int i = 0; i < 3; ++i) {
        record("lost " + std::to_string(i), i, false);
        spin(300ms);
    }
    spin(600ms);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    for (const auto& l : lines) {
        EXPECT_NE(l.find("[quarnel_lib::relay::agent][INFO] relay: mirror unavailable (edge: "), std::string::npos)
            << l;
        EXPECT_NE(l.find(") — this batch is not recorded"), std::string::npos) << l;
    }

    edge_.emplace(standin_options(port));
    record("kept", 100, true);
    auto batch = next_batch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].data, "kept");
    EXPECT_EQ(log_.lines().size(), 3u);
}

TEST_F(MirrorUploadTest, AFailedSendLosesItsBatchQuietlyAndTheNextOneDialsAgain) {
    start(url());
    record("first", 1, false);
    ASSERT_TRUE(next_batch());
    edge_->close(1001);
    ASSERT_TRUE(edge_event(Kind::Closed));
    spin(100ms);
    record("lost", 2, false);
    spin(400ms);
    record("second", 3, true);
    auto batch = next_batch();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].data, "second");
    EXPECT_EQ(edge_->latest_session(), 2);
    EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace quarnel::relay::agent
