// The asynchronous WebSocket client on a context of the test's own, against
// the loopback stand-in of the central service: messages both ways, how a
// connection ends, failed and cancelled connects, and the size limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include "net/websocket_async.h"
#include "support/central_standin.h"
#include "support/process.h"

namespace quarnel::ws {
namespace {

using testing::Act;
using testing::CentralStandin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AsyncWs : public ::testing::Test {
protected:
    void SetUp() override { g_main_context_push_thread_default(ctx); }
    void TearDown() override {
        client.reset();
        attempt.reset();
        for (int i = 0; i < 100 && g_main_context_iteration(ctx, FALSE); ++i) {}
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }
    template <typename P>
    bool run_until(P&& done, std::chrono::milliseconds timeout = 10s) {
        return testing::wait_until([&] { return testing::iterate(ctx), done(); }, timeout, 1ms);
    }
    // Connects and records what arrives.
    std::optional<std::string> open(const std::string& url, AsyncOptions options = {}) {
        std::optional<std::string> error;
        bool done = false;
        attempt = AsyncClient::connect(url, options, [&](auto r) {
            done = true;
            if (!r) {
                error = r.error();
                return;
            }
            client = std::move(*r);
            client->set_events({
                .on_text = [this](std::string t) { texts.push_back(std::move(t)); },
                .on_binary = [this](std::string b) { binaries.push_back(std::move(b)); },
                .on_ended = [this](const Ended& e) { ended = e; },
            });
        });
        EXPECT_FALSE(done) << "done ran inside connect()";
        EXPECT_TRUE(run_until([&] { return done; }));
        return error;
    }
    std::string url(const CentralStandin& c) const {
        return "ws://127.0.0.1:" + std::to_string(c.port()) + "/api/social/ws";
    }

    GMainContext* ctx = g_main_context_new();
    std::unique_ptr<AsyncClient::Attempt> attempt;
    std::unique_ptr<AsyncClient> client;
    std::vector<std::string> texts, binaries;
    std::optional<Ended> ended;
};

TEST_F(AsyncWs, MessagesBothWaysWithTheOriginHeader) {
    CentralStandin central({.then = Act{Act::Nothing}});
    AsyncOptions o;
    o.origin = "http://127.0.0.1:1";
    ASSERT_EQ(open(url(central), o), std::nullopt);
    auto hello = central.next_of(CentralStandin::Event::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->origin, "http://127.0.0.1:1");
    ASSERT_TRUE(client->send_text(R"({"t":"auth"})"));
    EXPECT_FALSE(client->send_text("\xff"));
    ASSERT_TRUE(central.next_message("auth"));
    central.send(R"({"t":"ready"})");
    std::string big(1024 * 1024, 'x');
    central.send(big);
    ASSERT_TRUE(run_until([&] { return texts.size() == 2; }));
    EXPECT_EQ(texts[0], R"({"t":"ready"})");
    EXPECT_EQ(texts[1].size(), big.size());
    EXPECT_TRUE(client->is_open());
    EXPECT_FALSE(ended);
}

TEST_F(AsyncWs, NoOriginHeaderWhenNoneIsGiven) {
    CentralStandin central({.then = Act{Act::Nothing}});
    ASSERT_EQ(open(url(central)), std::nullopt);
    auto hello = central.next_of(CentralStandin::Event::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->origin, "");
}

TEST_F(AsyncWs, HowAConnectionEnds) {
    struct Case {
        const char* what;
        Act act;
        bool close_frame;
        std::optional<int> code;
    } cases[] = {
        {"close 4001", {Act::Close, 4001}, true, 4001},
        {"close 1000", {Act::Close, 1000}, true, 1000},
        {"close without a code", {Act::Close, std::nullopt}, true, std::nullopt},
        {"cut without a close frame", {Act::Drop}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        CentralStandin central({.then = c.act});
        ended.reset();
        ASSERT_EQ(open(url(central)), std::nullopt) << c.what;
        ASSERT_TRUE(client->send_text("first"));
        ASSERT_TRUE(run_until([&] { return ended.has_value(); })) << c.what;
        EXPECT_EQ(ended->close_frame, c.close_frame) << c.what;
        EXPECT_EQ(ended->code, c.code) << c.what;
        EXPECT_EQ(ended->error.empty(), c.close_frame) << c.what << ": " << ended->error;
        EXPECT_FALSE(client->is_open());
        EXPECT_FALSE(client->send_text("late")) << c.what;
        client.reset();
    }
}

TEST_F(AsyncWs, OurCloseWithoutACodeReachesThePeerAndTellsUsNothing) {
    CentralStandin central({.then = Act{Act::Nothing}});
    ASSERT_EQ(open(url(central)), std::nullopt);
    ASSERT_TRUE(central.next_of(CentralStandin::Event::Connected));
    client->close(std::nullopt);
    client.reset();  // let go at once: the close frame still gets out
    auto closed = central.next_of(CentralStandin::Event::Closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1005) << "a close frame without a code";
    EXPECT_FALSE(ended);
}

TEST_F(AsyncWs, FailedAndCancelledConnects) {
    EXPECT_NE(open("http://127.0.0.1:1/x"), std::nullopt) << "not a WebSocket URL";
    auto refused = open("ws://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("refused"), std::string::npos) << *refused;

    // A server that takes the connection and never answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string silent = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    AsyncOptions o;
    o.handshake_timeout = 300ms;
    auto start = Clock::now();
    auto timed_out = open(silent, o);
    ASSERT_TRUE(timed_out);
    EXPECT_NE(timed_out->find("did not finish within 300 ms"), std::string::npos) << *timed_out;
    EXPECT_LT(Clock::now() - start, 3s);

    // Cancelled: done never runs.
    bool called = false;
    attempt = AsyncClient::connect(silent, {}, [&](auto) { called = true; });
    for (int i = 0; i < 20; ++i) g_main_context_iteration(ctx, FALSE);
    attempt.reset();
    run_until([] { return false; }, 300ms);
    EXPECT_FALSE(called);
    close(fd);
}

TEST_F(AsyncWs, AFrameOverTheLimitEndsTheConnection) {
    CentralStandin central({.then = Act{Act::Nothing}});
    AsyncOptions o;
    o.max_incoming_payload = 1000;
    ASSERT_EQ(open(url(central), o), std::nullopt);
    ASSERT_TRUE(central.next_of(CentralStandin::Event::Connected));
    central.send(std::string(999, 'a'));
    central.send(std::string(1001, 'b'));
    ASSERT_TRUE(run_until([&] { return ended.has_value(); }));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), 999u);
}

}  // namespace
}  // namespace quarnel::ws
