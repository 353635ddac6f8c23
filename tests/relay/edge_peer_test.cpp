// Edge sessions, probes and mirrors on the real road: chromium plays the
// other player through a relay peer, the stand-in edge on loopback plays the
// site's edge hosts (trusted through a TLS database of the test's own), and
// a GoldSrc stand-in on the documentation address 203.0.113.7 is the game
// server. Runs inside a private network namespace (tools/netns-run.sh).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <optional>

#include "support/app_fixture.h"
#include "support/edge_standin.h"
#include "support/goldsrc_standin.h"
#include "support/needs.h"
#include "support/peer_rig.h"

namespace quarnel::relay::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testing;
using Kind = EdgeStandin::Event::Kind;

const std::string server_address = "203.0.113.7";

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class EdgePeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUARNEL_IN_NETNS")) QUARNEL_CANNOT_RUN("runs inside tools/netns-run.sh only");
        if (auto why = BrowserPlayer::unavailable()) QUARNEL_CANNOT_RUN(*why);
        pem_ = make_test_certificate(dir_.path());
        if (!pem_) GTEST_SKIP() << "openssl is needed to make a test certificate";
        edge_.emplace(EdgeStandin::Options{pem_->first, pem_->second});
        GError* e = nullptr;
        trust_ = g_tls_file_database_new(pem_->first.c_str(), &e);
        ASSERT_TRUE(trust_) << e->message;
        rig_.emplace();
        rig_->edge.tls_database = trust_;
        std::lock_guard l(rig_->session->mutex);
        rig_->session->state.edges = {edge_->host()};
    }
    void TearDown() override {
        rig_.reset();
        edge_.reset();
        if (trust_) g_object_unref(trust_);
    }

    void grant(const std::string& id, const std::string& vtoken) {
        std::lock_guard l(rig_->session->mutex);
        rig_->session->state.grants[id] = Grant{edge_->host(), vtoken, rig_->timing.now() + 60s};
    }

    // Sends a command and waits for the next control message of the page.
    json ctl(const json& cmd) {
        auto& msgs = rig_->pages[0].ctl;
        std::size_t before = msgs.size();
        rig_->ctl_send(cmd);
        if (!rig_->spin([&] { return msgs.size() > before; })) return "no reply";
        return msgs[before];
    }
    // The next control message without a command.
    json next_ctl(std::size_t index) {
        auto& msgs = rig_->pages[0].ctl;
        if (!rig_->spin([&] { return msgs.size() > index; })) return "nothing";
        return msgs[index];
    }

    // An edge event, running the peer's context meanwhile.
    std::optional<EdgeStandin::Event> at_edge(Kind kind, std::chrono::milliseconds timeout = 10s) {
        std::optional<EdgeStandin::Event> got;
        rig_->spin(
            [&] {
                got = edge_->take(kind);
                return got.has_value();
            },
            timeout);
        return got;
    }

    TempDir dir_{"quarnel-edge-peer"};
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> pem_;
    std::optional<EdgeStandin> edge_;
    GTlsDatabase* trust_ = nullptr;
    std::optional<PeerRig> rig_;
};

TEST_F(EdgePeer, ProbeThenAnEdgeSessionCarriesFramesBothWays) {
    ASSERT_TRUE(rig_->start()) << rig_->log();
    EXPECT_EQ(ctl({{"t", "probe"}, {"edge", edge_->host()}}), json({{"t", "probe_ready"}}));
    auto probe = at_edge(Kind::Connected);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->data, "/p");

    grant("e-1", "vt-1");
    // A refused path leaves the grant for a later open.
    EXPECT_EQ(ctl({{"t", "open"}, {"grant", "e-1"}, {"path", "/u/a b?auth_token=x"}}),
              json({{"error", "bad_path"}, {"t", "open_err"}}));
    edge_->set_greeting("welcome\x01");
    std::size_t seen = rig_->pages[0].ctl.size();
    EXPECT_EQ(ctl({{"t", "open"}, {"grant", "e-1"}, {"path", "/u/srv-1:27015?auth_token=tok"}}),
              json({{"t", "opened"}}));
    // The probe connection went first.
    ASSERT_TRUE(at_edge(Kind::Closed));
    // "opened" always before "hello", which carries the edge's first message.
    EXPECT_EQ(next_ctl(seen + 1), json({{"b64", b64(bytes_of("welcome\x01"))}, {"t", "hello"}}));
    EXPECT_TRUE(rig_->pages[0].game.empty());

    edge_->send_binary("state 1");
    edge_->send_binary(std::string(16384, 's'));
    edge_->send_binary(std::string(16385, 'x'));  // dropped
    edge_->send_binary("state 2");
    ASSERT_TRUE(rig_->spin([&] { return rig_->pages[0].game.size() == 3; })) << rig_->log();
    EXPECT_EQ(text_of(rig_->pages[0].game[0]), "state 1");
    EXPECT_EQ(rig_->pages[0].game[1].size(), 16384u);
    EXPECT_EQ(text_of(rig_->pages[0].game[2]), "state 2");

    rig_->game_send(bytes_of("frame from the page"));
    auto frame = at_edge(Kind::Binary);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "frame from the page");

    // The grant served one open.
    EXPECT_EQ(ctl({{"t", "open"}, {"grant", "e-1"}, {"path", "/u/a?auth_token=x"}}),
              json({{"error", "bad_grant"}, {"t", "open_err"}}));
    EXPECT_GE(rig_->stats->bytes_down.load(), 8u + 7 + 16384 + 7);
}

// Frames to an edge are charged to the budget before they go: the window's
// 250000 bytes go out, the frame that would pass it is dropped, and the
// frame of the next window goes out.
TEST_F(EdgePeer, FramesToAnEdgeUseUpTheBudget) {
    rig_->budget = std::make_shared<Budget>(&counting_now);  // one window until fake_ms moves
    budget_reads = 0;
    ASSERT_TRUE(rig_->start()) << rig_->log();
    grant("e-1", "v");
    ASSERT_EQ(ctl({{"t", "open"}, {"grant", "e-1"}, {"path", "/u/a?auth_token=x"}}), json({{"t", "opened"}}));
    for (char c = 'a'; c < 'a' + 15; ++c) rig_->game_send(bytes_of(std::string(16384, c)));
    rig_->game_send(bytes_of(std::string(250000 - 15 * 16384, 'p')));
    rig_->game_send(bytes_of("over the window"));
    EXPECT_TRUE(rig_->spin([&] { return budget_reads >= 17; })) << "frames charged: " << budget_reads;
    fake_ms += 1000;
    rig_->game_send(bytes_of("next window"));
    std::vector<std::string> got;
    while (auto e = at_edge(Kind::Binary)) {
        got.push_back(e->data.size() > 20 ? std::string(1, e->data[0]) + "..." : e->data);
        if (e->data == "next window") break;
    }
    std::vector<std::string> expected;
    for (char c = 'a'; c < 'a' + 15; ++c) expected.push_back(std::string(1, c) + "...");
    expected.push_back("p...");
    expected.push_back("next window");
    EXPECT_EQ(got, expected);
}

TEST_F(EdgePeer, AnEdgeThatClosesMidSessionIsReportedToThePage) {
    ASSERT_TRUE(rig_->start()) << rig_->log();
    grant("e-1", "v");
    ASSERT_EQ(ctl({{"t", "open"}, {"grant", "e-1"}, {"path", "/u/a?auth_token=x"}}), json({{"t", "opened"}}));
    ASSERT_TRUE(at_edge(Kind::Connected));
    std::size_t seen = rig_->pages[0].ctl.size();
    edge_->send_binary("hi");
    EXPECT_EQ(next_ctl(seen)["t"], "hello");
    edge_->close(1001);
    EXPECT_EQ(next_ctl(seen + 1), json({{"t", "closed"}, {"why", "edge closed"}}));
    // The peer goes on: a probe works afterwards.
    EXPECT_EQ(ctl({{"t", "probe"}, {"edge", edge_->host()}}), json({{"t", "probe_ready"}}));
    EXPECT_FALSE(rig_->pages[0].ended);
}

// What the mirror host received on every connection, decoded, in order.
std::vector<MirroredDatagram> mirrored(EdgeStandin& edge, PeerRig& rig, std::size_t want) {
    std::vector<MirroredDatagram> all;
    rig.spin(
        [&] {
            while (auto e = edge.take(Kind::Binary)) {
                auto batch = decode_mirror_batch(e->data);
                EXPECT_TRUE(batch) << "not a mirror batch";
                if (batch) all.insert(all.end(), batch->begin(), batch->end());
            }
            return all.size() >= want;
        },
        10s);
    return all;
}

TEST_F(EdgePeer, AnExitWithAMirrorUploadsExactlyWhatItRelayed) {
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    rig_->timing.mirror_tick = 300ms;
    {
        std::lock_guard l(rig_->session->mutex);
        rig_->session->state.exit_grants["x-1"] =
            ExitGrant{server_address, server.port(), rig_->timing.now() + 60s, "wss://" + edge_->host() + "/m/x-1"};
    }
    ASSERT_TRUE(rig_->start()) << rig_->log();
    ASSERT_TRUE(rig_->open_exit("x-1"));

    // Each frame is answered before the next goes, so the order is fixed;
    // refused frames are neither relayed nor mirrored.
    std::vector<std::pair<bool, std::vector<std::uint8_t>>> want;
    std::vector<std::vector<std::uint8_t>> frames = {connectionless('T', 20), sequenced(5), sequenced(6, 1200),
                                                     sequenced(7, 16384)};
    rig_->game_send(sequenced(1));  // refused: no connectionless datagram yet
    for (const auto& f : frames) {
        std::size_t before = rig_->pages[0].game.size();
        rig_->game_send(f);
        ASSERT_TRUE(rig_->spin([&] { return rig_->pages[0].game.size() == before + 1; })) << rig_->log();
        want.emplace_back(false, f);
        want.emplace_back(true, rig_->pages[0].game.back());
    }
    rig_->ctl_send({{"t", "close"}});

    auto got = mirrored(*edge_, *rig_, want.size());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].from_server, want[i].first) << i;
        EXPECT_EQ(got[i].data, text_of(want[i].second)) << i;
        if (i > 0) {
            EXPECT_GE(got[i].time + 1000, got[i - 1].time) << i;
        }
    }
    EXPECT_TRUE(rig_->spin([&] { return edge_->open_sessions() == 0; }, patient(5000ms)));
}

TEST_F(EdgePeer, AnUnreachableMirrorCostsOneLinePerBatchAndTheExitKeepsRelaying) {
    LogCapture log;
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    rig_->timing.mirror_tick = 400ms;
    int closed = closed_port();
    {
        std::lock_guard l(rig_->session->mutex);
        rig_->session->state.exit_grants["x-1"] = ExitGrant{server_address, server.port(), rig_->timing.now() + 60s,
                                                            "wss://127.0.0.1:" + std::to_string(closed) + "/m/1"};
    }
    ASSERT_TRUE(rig_->start()) << rig_->log();
    ASSERT_TRUE(rig_->open_exit("x-1"));
    rig_->game_send(connectionless('T', 20));
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::size_t before = rig_->pages[0].game.size();
        rig_->game_send(sequenced(10 + i));
        ASSERT_TRUE(rig_->spin([&] { return rig_->pages[0].game.size() >= before + 1; })) << rig_->log();
        rig_->spin([] { return false; }, 500ms);  // a tick with records
    }
    rig_->spin([] { return false; }, 1s);  // ticks with nothing to send
    std::size_t lines = count(log.text(), "relay: mirror unavailable (edge: ");
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 4u);
    EXPECT_EQ(rig_->pages[0].game.size(), 4u);
    EXPECT_EQ(server.datagrams(), 4u);
    EXPECT_FALSE(rig_->pages[0].ended);
}

}  // namespace
}  // namespace quarnel::relay::agent
