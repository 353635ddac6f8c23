// dial_edge and the edge reader against the stand-in edge on loopback.
#include <chrono>
#include <deque>
#include <optional>

#include "relay/edge_fixture.h"

namespace quarnel::relay::agent {
namespace {

using namespace std::chrono_literals;
using testing::EdgeStandin;
using Kind = EdgeStandin::Event::Kind;
using Dialed = std::expected<std::unique_ptr<EdgeConn>, std::string>;

class EdgeDialTest : public EdgeFixture {
protected:
    void before_teardown() override {
        conns_.clear();
        events_.clear();
    }

    EdgeSink sink() {
        return [this](EdgeEvent e) {
            events_.push_back(std::move(e));
            return accept_events_;
        };
    }

    // Dials and runs the context until the dial is done.
    Dialed dial(const std::string& url, EdgeOptions options) {
        std::optional<Dialed> result;
        auto d = dial_edge(
            url, sink(), [&](Dialed&& r) { result.emplace(std::move(r)); }, options);
        EXPECT_TRUE(run_until([&] { return result.has_value(); }, 15s)) << url;
        if (!result) return std::unexpected(std::string("no answer"));
        return std::move(*result);
    }
    Dialed dial(const std::string& url) { return dial(url, options_); }

    std::optional<EdgeEvent> next_event(std::chrono::milliseconds timeout = 5s) {
        if (!run_until([&] { return !events_.empty(); }, timeout)) return std::nullopt;
        EdgeEvent e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

    std::deque<EdgeEvent> events_;
    bool accept_events_ = true;
    std::vector<std::unique_ptr<EdgeConn>> conns_;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(EdgeDialTest, ConnectsWithTheBinarySubprotocolAndCarriesBinaryMessagesBothWays) {
    auto conn = dial(probe_url(edge_->host()));
    ASSERT_TRUE(conn) << conn.error();
    auto hello = edge_event(Kind::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, "/p");
    EXPECT_EQ(hello->protocol, "binary");

    ASSERT_TRUE((*conn)->send(bytes_of(std::string("\x00\x01frame", 7))));
    auto got = edge_event(Kind::Binary);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, std::string("\x00\x01frame", 7));

    edge_->send_binary("from edge");
    auto e = next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, EdgeEvent::Data);
    EXPECT_EQ(e->conn, (*conn)->id());
    EXPECT_EQ(e->bytes, bytes_of("from edge"));

    // The session URL reaches the edge as it was formed.
    auto session = dial(session_url(edge_->host(), "/u/srv-1:27015?auth_token=a=b%20c/d", "vt"));
    ASSERT_TRUE(session) << session.error();
    auto opened = edge_event(Kind::Connected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data, "/u/srv-1:27015?auth_token=a=b%20c/d&via=vt");
    EXPECT_NE((*session)->id(), (*conn)->id());
}

TEST_F(EdgeDialTest, OversizedMessagesAreDroppedAndTheConnectionGoesOn) {
    auto conn = dial(probe_url(edge_->host()));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(edge_event(Kind::Connected));
    struct Case {
        std::size_t size;
        bool binary;
        bool passed;
        bool fragmented = false;  // in frames of 1000 bytes, as no libsoup peer sends
    } cases[] = {
        {16384, true, true},         {16385, true, false}, {200000, true, false},     {0, true, true},
        {5, false, false},           {1, true, true},      {16384, true, true, true}, {16385, true, false, true},
        {200000, true, false, true}, {3, true, true},
    };
    for (const auto& c : cases) {
        std::string m(c.size, static_cast<char>('a' + c.size % 26));
        // All written raw, so that none overtakes another.
        if (c.fragmented)
            edge_->send_raw(testing::ws_fragmented(2, m, 1000));
        else
            edge_->send_raw(testing::ws_frame(c.binary ? 2 : 1, true, m));
    }
    for (const auto& c : cases) {
        if (!c.passed) continue;
        auto e = next_event();
        ASSERT_TRUE(e) << c.size;
        EXPECT_EQ(e->kind, EdgeEvent::Data);
        EXPECT_EQ(e->bytes.size(), c.size);
    }
    spin(100ms);
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE((*conn)->send(bytes_of("still open")));
    EXPECT_TRUE(edge_event(Kind::Binary));
}

TEST_F(EdgeDialTest, AnEndedConnectionIsReportedOnceAsEdgeClosed) {
    for (std::optional<int> how : {std::optional<int>(1000), std::optional<int>(4000), std::optional<int>()}) {
        auto conn = dial(probe_url(edge_->host()));
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(edge_event(Kind::Connected));
        edge_->close(how);
        auto e = next_event();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, EdgeEvent::Closed);
        EXPECT_EQ(e->why, "edge closed");
        EXPECT_EQ(e->conn, (*conn)->id());
        spin(100ms);
        EXPECT_TRUE(events_.empty());
        EXPECT_FALSE((*conn)->send(bytes_of("late")));
    }
}

TEST_F(EdgeDialTest, OurCloseReachesTheEdgeAndReportsNothing) {
    auto conn = dial(probe_url(edge_->host()));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(edge_event(Kind::Connected));
    (*conn)->close();
    EXPECT_TRUE(edge_event(Kind::Closed));
    spin(100ms);
    EXPECT_TRUE(events_.empty());

    // Dropping the writing half closes too.
    auto other = dial(probe_url(edge_->host()));
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(edge_event(Kind::Connected));
    other->reset();
    auto closed = edge_event(Kind::Closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
}

TEST_F(EdgeDialTest, AGoneSinkEndsTheReaderWithoutAFurtherEvent) {
    auto conn = dial(probe_url(edge_->host()));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(edge_event(Kind::Connected));
    accept_events_ = false;
    edge_->send_binary("one");
    edge_->send_binary("two");
    edge_->close(1000);
    ASSERT_TRUE(next_event());
    spin(200ms);
    EXPECT_TRUE(events_.empty());
}

TEST_F(EdgeDialTest, FailuresAreWordedByStep) {
    struct Case {
        std::string url;
        bool trusted;
        std::string prefix, contains;
    } cases[] = {
        {"wss://127.0.0.1/u/a?auth_token=%zz&via=v", true, "edge url: ", "%-encoding"},
        {"https://" + edge_->host() + "/p", true, "edge url: ", "scheme"},
        {"wss:///p", true, "edge url: ", ""},
        // Dialled as it stands or not at all: GLib would stop at the NUL.
        {probe_url(edge_->host()) + std::string("\0x", 2), true, "edge url: ", "NUL"},
        {probe_url("127.0.0.1:" + std::to_string(testing::closed_port())), true, "edge: ", "refused"},
        {probe_url(edge_->host()), false, "edge: ", "Unacceptable TLS certificate"},
        {probe_url("no-such-host.invalid"), true, "edge: ", ""},
    };
    for (const auto& c : cases) {
        EdgeOptions o = options_;
        if (!c.trusted) o.tls_database = nullptr;
        auto r = dial(c.url, o);
        ASSERT_FALSE(r) << c.url;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.url << ": " << r.error();
        EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.url << ": " << r.error();
        EXPECT_GT(r.error().size(), c.prefix.size()) << c.url;
    }
}

TEST_F(EdgeDialTest, AnEdgeThatNeverAnswersTimesOutAfterEightSeconds) {
    auto start = Clock::now();
    auto r = dial(probe_url(edge_->silent_host()), EdgeOptions{trust_});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "edge timeout");
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 9s);
}

TEST_F(EdgeDialTest, AnAbandonedDialNeverAnswers) {
    bool called = false;
    auto d = dial_edge(
        probe_url(edge_->silent_host()), sink(), [&](Dialed&&) { called = true; }, options_);
    spin(100ms);
    d.reset();
    auto fast = dial_edge(
        probe_url(edge_->host()), sink(), [&](Dialed&&) { called = true; }, options_);
    fast.reset();
    spin(300ms);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quarnel::relay::agent
