// The control channel's commands for probes and edge sessions, on a peer
// state of the test's own (no WebRTC), against the stand-in edge.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/control.h"
#include "relay/edge_fixture.h"
#include "relay/mod.h"

namespace quarnel::relay::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EdgeStandin;
using Kind = EdgeStandin::Event::Kind;

Instant fake_now = Instant{} + 1000s;
Instant fake_clock() { return fake_now; }

class ControlTest : public EdgeFixture {
protected:
    void SetUp() override {
        EdgeFixture::SetUp();
        if (IsSkipped()) return;
        peer_.emplace(make_ctx());
        allow(edge_->host());
    }

    void before_teardown() override {
        st_.reset();
        peer_.reset();
    }

    PeerCtx make_ctx() {
        PeerCtx c;
        c.pc = "pc-1";
        auto [cmd_tx, cmd_rx] = mailbox::channel<PeerCmd>();
        c.cmds = std::move(cmd_rx);
        auto [out_tx, out_rx] = mailbox::channel<std::string>();
        c.out = std::move(out_tx);
        out_ = std::move(out_rx);
        c.session = session_;
        c.stats = std::make_shared<RelayStats>();
        c.budget = std::make_shared<Budget>();
        c.context = ctx_;
        c.timing.now = &fake_clock;
        c.edge = options_;
        auto [ev_tx, ev_rx] = mailbox::channel<Ev>();
        ev_tx_ = std::move(ev_tx);
        ev_rx_ = std::move(ev_rx);
        return c;
    }

    void allow(const std::string& edge) {
        std::lock_guard l(session_->mutex);
        session_->state.edges.push_back(edge);
    }
    void grant(const std::string& id, const std::string& edge, const std::string& vtoken,
               std::chrono::milliseconds ttl = 60s) {
        std::lock_guard l(session_->mutex);
        session_->state.grants[id] = Grant{edge, vtoken, fake_now + ttl};
    }
    bool has_grant(const std::string& id) {
        std::lock_guard l(session_->mutex);
        return session_->state.grants.contains(id);
    }

    // One command, run to its reply: the reply, or "<none>".
    std::string ctl(const std::string& text) {
        std::optional<std::optional<std::string>> reply;
        handle_ctl(*peer_, *st_, *ev_tx_, text, [&](std::optional<std::string> r) { reply.emplace(std::move(r)); });
        EXPECT_TRUE(run_until([&] { return reply.has_value(); }, 15s)) << text;
        if (!reply) return "<no answer>";
        return reply->value_or("<none>");
    }
    std::string run(const json& j) { return ctl(j.dump()); }

    // The events the edge reader has queued for the peer.
    std::vector<Ev> events() {
        spin(100ms);
        std::vector<Ev> out;
        while (auto e = ev_rx_->try_recv()) out.push_back(std::move(*e));
        return out;
    }

    std::shared_ptr<SharedSession> session_ = std::make_shared<SharedSession>();
    std::optional<PeerCtx> peer_;
    std::optional<PeerState> st_{std::in_place};
    std::optional<mailbox::Sender<Ev>> ev_tx_;
    std::optional<mailbox::Receiver<Ev>> ev_rx_;
    std::optional<mailbox::Receiver<std::string>> out_;
};

TEST_F(ControlTest, TextsThatAreNoCommandAreIgnoredWithoutAReply) {
    for (std::string text : {"", "{}", "[]", "not json", R"({"t":5})", R"({"t":null})", R"({"t":"PROBE"})",
                             R"({"t":"hello"})", R"([{"t":"probe","edge":"x"}])", R"({"edge":"x"})",
                             R"({"t":"probe_end"})", R"({"t":"close"})", R"("probe")"}) {
        EXPECT_EQ(ctl(text), "<none>") << text;
        EXPECT_EQ(st_->edge_state, EdgeState::Idle) << text;
        EXPECT_FALSE(st_->edge) << text;
    }
    EXPECT_FALSE(out_->try_recv());
    EXPECT_EQ(edge_->latest_session(), 0);
}

TEST_F(ControlTest, ProbeOpensATestConnectionToAnAllowlistedEdgeOnly) {
    struct Case {
        json cmd;
        std::string reply;
    } refused[] = {
        {{{"t", "probe"}, {"edge", "127.0.0.1:1"}}, R"({"error":"edge_not_allowed","t":"probe_err"})"},
        {{{"t", "probe"}}, R"({"error":"edge_not_allowed","t":"probe_err"})"},
        {{{"t", "probe"}, {"edge", 5}}, R"({"error":"edge_not_allowed","t":"probe_err"})"},
        {{{"t", "probe"}, {"edge", edge_->host() + " "}}, R"({"error":"edge_not_allowed","t":"probe_err"})"},
    };
    for (const auto& c : refused) EXPECT_EQ(run(c.cmd), c.reply) << c.cmd;

    EXPECT_EQ(run(json{{"t", "probe"}, {"edge", edge_->host()}}), R"({"t":"probe_ready"})");
    EXPECT_EQ(st_->edge_state, EdgeState::Probe);
    auto hello = edge_event(Kind::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, "/p");
    EXPECT_EQ(hello->protocol, "binary");

    // The edge's messages reach the peer marked with the connection.
    edge_->send_binary("pong");
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, Ev::EdgeData);
    EXPECT_EQ(evs[0].source, st_->edge_number);

    EXPECT_EQ(ctl(R"({"t":"probe_end"})"), "<none>");
    EXPECT_EQ(st_->edge_state, EdgeState::Idle);
    EXPECT_FALSE(st_->edge);
    EXPECT_TRUE(edge_event(Kind::Closed));
    EXPECT_FALSE(out_->try_recv());
}

TEST_F(ControlTest, AFailedProbeSaysWhyAndLeavesTheEdgeStateAsItWas) {
    std::string closed = "127.0.0.1:" + std::to_string(testing::closed_port());
    allow(closed);
    allow(edge_->silent_host());
    auto failed = json::parse(run(json{{"t", "probe"}, {"edge", closed}}));
    EXPECT_EQ(failed["t"], "probe_err");
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("edge: ")) << failed;
    peer_->edge.connect_limit = 300ms;  // for the silent edge alone
    EXPECT_EQ(run(json{{"t", "probe"}, {"edge", edge_->silent_host()}}), R"({"error":"edge timeout","t":"probe_err"})");
    peer_->edge.connect_limit = 8s;
    EXPECT_EQ(st_->edge_state, EdgeState::Idle);

    // From a probe that was open: the probe is closed, the state stays.
    ASSERT_EQ(run(json{{"t", "probe"}, {"edge", edge_->host()}}), R"({"t":"probe_ready"})");
    ASSERT_TRUE(edge_event(Kind::Connected));
    EXPECT_EQ(json::parse(run(json{{"t", "probe"}, {"edge", closed}}))["t"], "probe_err");
    EXPECT_TRUE(edge_event(Kind::Closed));
    EXPECT_FALSE(st_->edge);
    EXPECT_EQ(st_->edge_state, EdgeState::Probe);
}

TEST_F(ControlTest, OpenTakesAGrantOnceForAValidPath) {
    grant("g-1", edge_->host(), "vt-1");
    json bad = {{"t", "open"}, {"grant", "g-1"}, {"path", "/u/a?token=x"}};
    EXPECT_EQ(run(bad), R"({"error":"bad_path","t":"open_err"})");
    EXPECT_TRUE(has_grant("g-1"));
    EXPECT_EQ(run(json{{"t", "open"}, {"grant", "g-1"}}), R"({"error":"bad_path","t":"open_err"})");
    EXPECT_EQ(run(json{{"t", "open"}, {"grant", "nope"}, {"path", "/u/a?auth_token=x"}}),
              R"({"error":"bad_grant","t":"open_err"})");

    json good = {{"t", "open"}, {"grant", "g-1"}, {"path", "/u/srv-1:27015?auth_token=tok"}};
    EXPECT_EQ(run(good), R"({"t":"opened"})");
    EXPECT_EQ(st_->edge_state, EdgeState::Opening);
    auto opened = edge_event(Kind::Connected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data, "/u/srv-1:27015?auth_token=tok&via=vt-1");
    EXPECT_FALSE(has_grant("g-1"));
    EXPECT_EQ(run(good), R"({"error":"bad_grant","t":"open_err"})");
    // The refused open has closed the session all the same? No: a bad grant
    // touches nothing.
    EXPECT_TRUE(st_->edge);
    EXPECT_EQ(st_->edge_state, EdgeState::Opening);
    EXPECT_FALSE(out_->try_recv());
}

TEST_F(ControlTest, TheViaTokenReachesTheEdgeWhateverBytesTheTokensHold) {
    using namespace std::string_literals;
    // The page's token may hold any control byte; the edge sees each one
    // percent-encoded, and the grant's token always after it.
    struct Case {
        std::string token, vtoken, seen;
    } cases[] = {
        {"a\x01"
         "b",
         "vt", "a%01b&via=vt"},
        {"a\0b"s, "vt", "a%00b&via=vt"},
        {"ab\0"s, "vt", "ab%00&via=vt"},
        {"\0"s, "vt", "%00&via=vt"},
        {"ab", "v\0t"s, "ab&via=v%00t"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "g-" + std::to_string(++n);
        grant(id, edge_->host(), c.vtoken);
        json open = {{"t", "open"}, {"grant", id}, {"path", "/u/srv?auth_token=" + c.token}};
        EXPECT_EQ(run(open), R"({"t":"opened"})") << c.seen;
        auto opened = edge_event(Kind::Connected);
        ASSERT_TRUE(opened) << c.seen;
        EXPECT_EQ(opened->data, "/u/srv?auth_token=" + c.seen);
    }
}

TEST_F(ControlTest, AnExpiredGrantIsPurgedBeforeTheLookup) {
    grant("short", edge_->host(), "v", 500ms);
    grant("long", edge_->host(), "v", 5s);
    fake_now += 500ms;  // "short" expires at this instant
    EXPECT_EQ(run(json{{"t", "open"}, {"grant", "short"}, {"path", "/u/a?auth_token=x"}}),
              R"({"error":"bad_grant","t":"open_err"})");
    EXPECT_FALSE(has_grant("short"));
    EXPECT_TRUE(has_grant("long"));
    EXPECT_EQ(run(json{{"t", "open"}, {"grant", "long"}, {"path", "/u/a?auth_token=x"}}), R"({"t":"opened"})");
}

TEST_F(ControlTest, ProbeAndOpenReplaceEachOther) {
    grant("g-1", edge_->host(), "v1");
    grant("g-2", edge_->host(), "v2");
    ASSERT_EQ(run(json{{"t", "probe"}, {"edge", edge_->host()}}), R"({"t":"probe_ready"})");
    ASSERT_TRUE(edge_event(Kind::Connected));
    std::uint64_t probe_number = st_->edge_number;

    // "open" while the probe is open closes it; no "probe_end" needed.
    ASSERT_EQ(run(json{{"t", "open"}, {"grant", "g-1"}, {"path", "/u/a?auth_token=x"}}), R"({"t":"opened"})");
    auto closed = edge_event(Kind::Closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->session, 1);
    EXPECT_EQ(st_->edge_state, EdgeState::Opening);
    EXPECT_NE(st_->edge_number, probe_number);

    // "probe" while a session is open closes the session.
    ASSERT_EQ(run(json{{"t", "probe"}, {"edge", edge_->host()}}), R"({"t":"probe_ready"})");
    closed = edge_event(Kind::Closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->session, 2);
    EXPECT_EQ(st_->edge_state, EdgeState::Probe);

    // "probe_end" does nothing to a session.
    ASSERT_EQ(run(json{{"t", "open"}, {"grant", "g-2"}, {"path", "/u/a?auth_token=x"}}), R"({"t":"opened"})");
    EXPECT_EQ(ctl(R"({"t":"probe_end"})"), "<none>");
    EXPECT_EQ(st_->edge_state, EdgeState::Opening);
    EXPECT_TRUE(st_->edge);

    // "close" ends it.
    EXPECT_EQ(ctl(R"({"t":"close"})"), "<none>");
    EXPECT_EQ(st_->edge_state, EdgeState::Idle);
    EXPECT_FALSE(st_->edge);
}

TEST_F(ControlTest, AnOpenExitAndAnEdgeConnectionExcludeEachOther) {
    {
        std::lock_guard l(session_->mutex);
        session_->state.exit_grants["x-1"] = ExitGrant{"127.0.0.1", 9, fake_now + 60s, std::nullopt};
    }
    grant("g-1", edge_->host(), "v");
    ASSERT_EQ(run(json{{"t", "probe"}, {"edge", edge_->host()}}), R"({"t":"probe_ready"})");
    EXPECT_EQ(run(json{{"t", "open_exit"}, {"grant", "x-1"}}), R"({"error":"busy","t":"open_err"})");
    ASSERT_EQ(ctl(R"({"t":"probe_end"})"), "<none>");
    ASSERT_EQ(run(json{{"t", "open_exit"}, {"grant", "x-1"}}), R"({"t":"opened"})");
    EXPECT_EQ(run(json{{"t", "probe"}, {"edge", edge_->host()}}), R"({"error":"busy","t":"probe_err"})");
    EXPECT_EQ(run(json{{"t", "open"}, {"grant", "g-1"}, {"path", "/u/a?auth_token=x"}}),
              R"({"error":"busy","t":"open_err"})");
    EXPECT_TRUE(has_grant("g-1"));
    EXPECT_EQ(st_->edge_state, EdgeState::Exit);
}

TEST_F(ControlTest, AFailedOpenSaysWhyUsesTheGrantAndLeavesTheEdgeStateAsItWas) {
    std::string closed = "127.0.0.1:" + std::to_string(testing::closed_port());
    struct Case {
        std::string edge;
        std::string error_starts;
    } cases[] = {
        {closed, "edge: "},
        {edge_->silent_host(), "edge timeout"},
        {"[::1", "edge url: "},  // no host the WebSocket client takes
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "g-" + std::to_string(++n);
        grant(id, c.edge, "v");
        // A probe is open before: it is closed first, and its state stays.
        ASSERT_EQ(run(json{{"t", "probe"}, {"edge", edge_->host()}}), R"({"t":"probe_ready"})") << c.edge;
        ASSERT_TRUE(edge_event(Kind::Connected));
        peer_->edge.connect_limit = 300ms;  // the silent edge's wait, not the probe's
        auto reply = json::parse(run(json{{"t", "open"}, {"grant", id}, {"path", "/u/a?auth_token=x"}}));
        peer_->edge.connect_limit = 8s;
        EXPECT_EQ(reply["t"], "open_err") << c.edge;
        std::string error = reply.value("error", "");
        EXPECT_TRUE(error.starts_with(c.error_starts)) << c.edge << ": " << error;
        if (c.error_starts == "edge timeout") {
            EXPECT_EQ(error, "edge timeout");
        }
        EXPECT_TRUE(edge_event(Kind::Closed)) << c.edge;
        EXPECT_FALSE(st_->edge) << c.edge;
        EXPECT_EQ(st_->edge_state, EdgeState::Probe) << c.edge;
        EXPECT_FALSE(has_grant(id)) << c.edge << ": a grant serves one open, even a failed one";
    }
    EXPECT_FALSE(out_->try_recv());
}

TEST_F(ControlTest, EveryLookupPurgesAllExpiredGrantsOfBothKinds) {
    {
        std::lock_guard l(session_->mutex);
        auto& s = session_->state;
        s.exit_grants["x-old"] = ExitGrant{"127.0.0.1", 9, fake_now + 100ms, std::nullopt};
        s.exit_grants["x-new"] = ExitGrant{"127.0.0.1", 9, fake_now + 10s, std::nullopt};
    }
    grant("e-old", edge_->host(), "v", 100ms);
    grant("e-new", edge_->host(), "v", 10s);
    fake_now += 100ms;
    // A lookup of another id purges the expired ones; the live ones stay.
    EXPECT_EQ(run(json{{"t", "open"}, {"grant", "nope"}, {"path", "/u/a?auth_token=x"}}),
              R"({"error":"bad_grant","t":"open_err"})");
    EXPECT_FALSE(has_grant("e-old"));
    EXPECT_TRUE(has_grant("e-new"));
    EXPECT_EQ(run(json{{"t", "open_exit"}, {"grant", "nope"}}), R"({"error":"bad_grant","t":"open_err"})");
    std::lock_guard l(session_->mutex);
    EXPECT_FALSE(session_->state.exit_grants.contains("x-old"));
    EXPECT_TRUE(session_->state.exit_grants.contains("x-new"));
    EXPECT_TRUE(session_->state.targets.empty());
}

// Several peers of one central session, each with its own state.
TEST_F(ControlTest, LiveExitsPerTargetAreCountedAcrossThePeersOfTheSession) {
    struct Case {
        std::uint32_t per_server;
        std::size_t live;  // exits to one target that may be open at once
    } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.per_server);
        std::vector<PeerState> peers(c.live + 2);
        {
            std::lock_guard l(session_->mutex);
            auto& s = session_->state;
            s.per_server = c.per_server;
            s.exit_grants.clear();
            for (std::size_t i = 0; i <= c.live + 1; ++i)
                s.exit_grants["x-" + std::to_string(i)] = ExitGrant{"127.0.0.1", 9, fake_now + 60s, std::nullopt};
            s.exit_grants["other"] = ExitGrant{"127.0.0.1", 10, fake_now + 60s, std::nullopt};
        }
        auto open_exit = [&](PeerState& peer, const std::string& id) {
            std::optional<std::string> reply;
            handle_ctl(*peer_, peer, *ev_tx_, json{{"t", "open_exit"}, {"grant", id}}.dump(),
                       [&](std::optional<std::string> r) { reply = r.value_or("<none>"); });
            return reply.value_or("<no answer>");
        };
        auto count = [&](const std::string& target) -> std::uint32_t {
            std::lock_guard l(session_->mutex);
            auto it = session_->state.targets.find(target);
            return it == session_->state.targets.end() ? 0 : it->second;
        };
        for (std::size_t i = 0; i < c.live; ++i)
            ASSERT_EQ(open_exit(peers[i], "x-" + std::to_string(i)), R"({"t":"opened"})") << i;
        EXPECT_EQ(count("127.0.0.1:9"), c.live);

        std::string full = "x-" + std::to_string(c.live);
        EXPECT_EQ(open_exit(peers[c.live], full), R"({"error":"busy_target","t":"open_err"})");
        EXPECT_FALSE(peers[c.live].exit);
        EXPECT_EQ(open_exit(peers[c.live], full), R"({"error":"bad_grant","t":"open_err"})") << "used up";
        EXPECT_EQ(count("127.0.0.1:9"), c.live);
        // Another target has its own count.
        EXPECT_EQ(open_exit(peers[c.live], "other"), R"({"t":"opened"})");

        // An exit that ends frees its place for the next.
        std::optional<std::string> closed;
        handle_ctl(*peer_, peers[0], *ev_tx_, R"({"t":"close"})", [&](auto r) { closed = r.value_or("<none>"); });
        EXPECT_EQ(closed, "<none>");
        EXPECT_EQ(count("127.0.0.1:9"), c.live - 1);
        EXPECT_EQ(open_exit(peers[c.live + 1], "x-" + std::to_string(c.live + 1)), R"({"t":"opened"})");
        EXPECT_EQ(count("127.0.0.1:9"), c.live);

        for (auto& p : peers) end_exit(*peer_, p, "closed", "page_closed");
        EXPECT_EQ(count("127.0.0.1:9"), 0u);
        EXPECT_EQ(count("127.0.0.1:10"), 0u);
        while (out_->try_recv()) {}
    }
}

TEST_F(ControlTest, AnExitThatCannotOpenReportsItsFailureAndGivesItsPlaceBack) {
    {
        std::lock_guard l(session_->mutex);
        auto& s = session_->state;
        s.exit_grants["x-1"] = ExitGrant{"127.0.0.1", 9, fake_now + 60s, std::nullopt};
        s.targets["127.0.0.1:9"] = 2;
    }
    // No descriptor left for the socket.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int probe_fd = ::dup(0);
    ASSERT_GE(probe_fd, 0);
    ::close(probe_fd);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe_fd);  // every descriptor below it is taken
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::optional<std::string> reply;
    handle_ctl(*peer_, *st_, *ev_tx_, R"({"t":"open_exit","grant":"x-1"})",
               [&](std::optional<std::string> r) { reply = r.value_or("<none>"); });
    setrlimit(RLIMIT_NOFILE, &old);

    ASSERT_TRUE(reply);
    auto j = json::parse(*reply);
    EXPECT_EQ(j["t"], "open_err");
    EXPECT_EQ(j["error"], "bind: " + std::string(g_strerror(EMFILE))) << j;
    EXPECT_FALSE(st_->exit);
    EXPECT_EQ(st_->edge_state, EdgeState::Idle);
    auto report = out_->try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, R"({"grant":"x-1","reason":"open_failed","state":"failed","t":"relay_session"})");
    EXPECT_FALSE(out_->try_recv());
    std::lock_guard l(session_->mutex);
    EXPECT_EQ(session_->state.targets["127.0.0.1:9"], 2u);
    EXPECT_FALSE(session_->state.exit_grants.contains("x-1"));
}

TEST_F(ControlTest, AnExitWithAMirrorGrantUploadsItsRecords) {
    {
        std::lock_guard l(session_->mutex);
        session_->state.exit_grants["x-1"] =
            ExitGrant{"127.0.0.1", 9, fake_now + 60s, "wss://" + edge_->host() + "/m/abc"};
    }
    peer_->timing.mirror_tick = 1h;  // only the exit's end sends the batch
    ASSERT_EQ(run(json{{"t", "open_exit"}, {"grant", "x-1"}}), R"({"t":"opened"})");
    ASSERT_TRUE(st_->exit && st_->exit->mirror);
    st_->exit->mirror->send(MirrorRec{{'u', 'p'}, 100, false});
    st_->exit->mirror->send(MirrorRec{{'d', 'o', 'w', 'n'}, 150, true});
    spin(100ms);
    EXPECT_EQ(edge_->latest_session(), 0);
    ASSERT_EQ(ctl(R"({"t":"close"})"), "<none>");
    auto opened = edge_event(Kind::Connected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data, "/m/abc");
    auto batch = edge_event(Kind::Binary);
    ASSERT_TRUE(batch);
    auto recs = testing::decode_mirror_batch(batch->data);
    ASSERT_TRUE(recs);
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ((*recs)[0].data, "up");
    EXPECT_FALSE((*recs)[0].from_server);
    EXPECT_EQ((*recs)[1].data, "down");
    EXPECT_TRUE((*recs)[1].from_server);
    EXPECT_EQ((*recs)[1].time, 150u);
    EXPECT_TRUE(edge_event(Kind::Closed));
}

}  // namespace
}  // namespace quarnel::relay::agent
