// The relay role's messages one at a time: handle_central on a session state
// of the test's own, and the readings and rules behind it.
#include <gtest/gtest.h>

#include "relay/agent.h"
#include "relay_app_test.h"

namespace quarnel::webrtc {
bool operator==(const IceServer& a, const IceServer& b) {
    return a.urls == b.urls && a.username == b.username && a.credential == b.credential;
}
}  // namespace quarnel::webrtc

namespace quarnel::relay::agent {
namespace {

using nlohmann::json;
using webrtc::IceServer;
using namespace std::chrono_literals;

TEST(CentralRules, UrlForms) {
    struct Case {
        const char* origin;
        const char* url;
    } cases[] = {
        {"https://vexa.example", "wss://vexa.example/api/social/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/social/ws"},
        {"vexa.example", "vexa.example/api/social/ws"},
        {"HTTPS://vexa.example", "HTTPS://vexa.example/api/social/ws"},
        {"wss://vexa.example", "wss://vexa.example/api/social/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(central_url(c.origin), c.url) << c.origin;
}

TEST(CentralRules, PerServer) {
    struct Case {
        const char* message;
        std::uint32_t per_server;
    } cases[] = {
        {R"({"per_server":0})", 1},    {R"({"per_server":1})", 1},
        {R"({"per_server":7})", 7},    {R"({"per_server":16})", 16},
        {R"({"per_server":17})", 16},  {R"({"per_server":18446744073709551615})", 16},
        {R"({"per_server":-1})", 3},   {R"({"per_server":2.5})", 3},
        {R"({"per_server":"5"})", 3},  {R"({})", 3},
        {R"({"per_server":null})", 3}, {R"({"per_server":4.0})", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(per_server(json::parse(c.message)), c.per_server) << c.message;
}

TEST(CentralRules, IceServers) {
    IceServer stun{{kDefaultStun}, "", ""};
    struct Case {
        const char* message;
        std::vector<IceServer> ice;
    } cases[] = {
        {R"({})", {}},
        {R"({"ice":{}})", {stun}},
        {R"({"ice":"x"})", {stun}},
        {R"({"ice":{"stun":[1,true,null]}})", {stun}},
        {R"({"ice":{"stun":"stun:a:1"}})", {stun}},
        {R"({"ice":{"stun":["stun:a:1",2,"stun:b:2"]}})", {{{"stun:a:1"}, "", ""}, {{"stun:b:2"}, "", ""}}},
        {R"({"ice":{"turn":[{"urls":[1,"turn:x"],"username":"u"}]}})", {{{"turn:x"}, "u", ""}}},
        {R"({"ice":{"turn":[{"urls":["turn:x","turns:y"],"username":7,"credential":"c"}]}})",
         {{{"turn:x", "turns:y"}, "", "c"}}},
        {R"({"ice":{"turn":[{"urls":[1]},{"urls":"turn:x"},{"username":"u"},"turn:z"]}})", {stun}},
        {R"({"ice":{"stun":["stun:a:1"],"turn":[{"urls":["turn:x"],"credential":"c"}]}})",
         {{{"stun:a:1"}, "", ""}, {{"turn:x"}, "", "c"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ice_servers(json::parse(c.message)), c.ice) << c.message;
}

TEST(CentralRules, GrantTtl) {
    struct Case {
        const char* message;
        std::chrono::milliseconds ttl;
    } cases[] = {
        {R"({"ttl_ms":500000})", 120000ms}, {R"({"ttl_ms":120000})", 120000ms},
        {R"({"ttl_ms":1500})", 1500ms},     {R"({"ttl_ms":0})", 0ms},
        {R"({"ttl_ms":-5})", 60000ms},      {R"({"ttl_ms":1.5})", 60000ms},
        {R"({"ttl_ms":"5"})", 60000ms},     {R"({})", 60000ms},
    };
    for (const auto& c : cases) EXPECT_EQ(grant_ttl(json::parse(c.message)), c.ttl) << c.message;
}

TEST(CentralRules, PublicTargets) {
    struct Case {
        const char* host;
        std::uint64_t port;
        bool is_public;
    } cases[] = {
        {"172.15.0.1", 27015, true},       {"172.16.0.1", 27015, false},      {"172.31.255.255", 27015, false},
        {"172.32.0.0", 27015, true},       {"9.255.255.255", 27015, true},    {"10.0.0.0", 27015, false},
        {"10.255.255.255", 27015, false},  {"11.0.0.0", 27015, true},         {"126.255.255.255", 27015, true},
        {"127.0.0.1", 27015, false},       {"128.0.0.0", 27015, true},        {"169.253.255.255", 27015, true},
        {"169.254.0.1", 27015, false},     {"169.255.0.0", 27015, true},      {"192.167.255.255", 27015, true},
        {"192.168.1.1", 27015, false},     {"192.169.0.0", 27015, true},      {"223.255.255.255", 27015, true},
        {"224.0.0.1", 27015, false},       {"239.255.255.255", 27015, false}, {"240.0.0.1", 27015, false},
        {"255.255.255.255", 27015, false}, {"0.0.0.0", 27015, false},         {"0.0.0.1", 27015, true},
        {"100.64.0.1", 27015, true},       {"203.0.113.7", 0, false},         {"203.0.113.7", 1, true},
        {"203.0.113.7", 65535, true},      {"203.0.113.7", 65536, false},     {"203.0.113.7", 70000, false},
    };
    for (const auto& c : cases) {
        auto address = parse_ipv4(c.host);
        ASSERT_TRUE(address) << c.host;
        EXPECT_EQ(public_target(*address, c.port), c.is_public) << c.host << ":" << c.port;
    }
}

TEST(CentralRules, DottedAddresses) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> address;
    } cases[] = {
        {"1.2.3.4", 0x01020304u},
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"localhost", {}},
        {"1.2.3", {}},
        {"1.2.3.4.5", {}},
        {"256.1.1.1", {}},
        {"01.2.3.4", {}},
        {" 1.2.3.4", {}},
        {"1.2.3.4 ", {}},
        {"1..3.4", {}},
        {"1.2.3.4:80", {}},
        {"", {}},
        {"1.2.3.0004", {}},
        {"-1.2.3.4", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.address) << c.text;
}

TEST(CentralRules, MirrorUrls) {
    std::vector<std::string> edges{"edge1.vexa.example", "edge2.vexa.example:8443"};
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"wss://edge1.vexa.example/m/1", true},
        {"wss://edge1.vexa.example/m/", true},
        {"wss://edge1.vexa.example/m/1/m/2", true},
        {"wss://edge2.vexa.example:8443/m/x", true},
        {"wss://edge1.vexa.example:443/m/1", false},
        {"wss://edge2.vexa.example/m/1", false},
        {"ws://edge1.vexa.example/m/1", false},
        {"wss://edge1.vexa.example/x", false},
        {"wss://edge1.vexa.example/m", false},
        {"wss://EDGE1.vexa.example/m/1", false},
        {"wss://edge1.vexa.example.evil/m/1", false},
        {"wss://", false},
        {"wss:/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mirror_url_ok(c.url, edges), c.ok) << c.url;
}

TEST(CentralRules, WrittenForms) {
    EXPECT_EQ(auth_message("tok\"en"), R"({"broker_token":"tok\"en","role":"relay","t":"auth"})");
    EXPECT_EQ(hello_message(true),
              R"({"accepting":true,"cap_kbps":2000,"max_sessions":4,"t":"relay_hello","v":1,"version":"1.41.1+4"})");
    RelayStats s;
    s.bytes_up = 12;
    s.bytes_down = 34;
    EXPECT_EQ(stats_message(s, 2),
              R"({"accepting":false,"bytes_down":34,"bytes_up":12,"sessions":2,"t":"relay_stats"})");
}

// handle_central on a session of the test's own: the out channel and the
// peers' commands are read on a context the test turns.
class Central : public RelayAppTest {
protected:
    void SetUp() override {
        RelayAppTest::SetUp();
        auto [out_tx, out_rx] = mailbox::channel<std::string>();
        out_rx_ = std::move(out_rx);
        out_rx_.start(ctx_, [this](std::string text) { out.push_back(json::parse(text)); });
        c.token = &token;
        c.session = std::make_shared<SharedSession>();
        c.peers = &peers;
        c.out = out_tx;
        c.stats = std::make_shared<RelayStats>();
        c.clock = clock;
        c.budget = std::make_shared<Budget>();
        c.context = ctx_;
        c.ask_visible = [this](std::function<void(bool)> answer) { answer(visible); };
        c.start_peer = [this](PeerCtx ctx) { started.push_back(std::move(ctx)); };
    }
    void TearDown() override {
        started.clear();
        peers.clear();
        out_rx_ = {};
        testing::iterate(ctx_);
        g_main_context_unref(ctx_);
        RelayAppTest::TearDown();
    }
    // Handles the message; what went out since the last call.
    std::vector<json> handle(const std::string& text) {
        out.clear();
        handle_central(c, json::parse(text));
        testing::iterate(ctx_);
        return out;
    }
    void register_as(const std::string& vid, const std::string& edges = "[]") {
        handle(R"({"t":"relay_ready","vid":")" + vid + R"(","edges":)" + edges + "}");
    }
    std::string offer(const std::string& pc, const std::string& vid = "v1") {
        return R"({"t":"vol_offer","vid":")" + vid + R"(","pc":")" + pc + R"(","sdp":{"type":"offer","sdp":"v=0"}})";
    }
    std::vector<PeerCmd> commands_of(std::size_t peer) {
        std::vector<PeerCmd> got;
        while (auto cmd = started[peer].cmds.try_recv()) got.push_back(std::move(*cmd));
        return got;
    }

    GMainContext* ctx_ = g_main_context_new();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    mailbox::Receiver<std::string> out_rx_;
    std::string token = "run-token";
    std::map<std::string, mailbox::Sender<PeerCmd>> peers;
    std::vector<PeerCtx> started;
    std::vector<json> out;
    bool visible = false;
    agent::Central c;
};

TEST_F(Central, ReadyAnswersHelloWithTheWindowsVisibility) {
    visible = true;
    auto sent = handle(R"({"t":"ready"})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), R"({"accepting":false,"cap_kbps":2000,"max_sessions":4,"t":"relay_hello","v":1,)"
                              R"("version":"1.41.1+4"})");
    visible = false;
    sent = handle(R"({"t":"ready","extra":1})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["accepting"].get<bool>());
    EXPECT_TRUE(c.stats->accepting.load());
    EXPECT_EQ(log_text(), "") << "no line for ready";
}

TEST_F(Central, MessagesThatAreNotForUsAreIgnored) {
    for (const char* text : {R"([])", R"("ready")", R"({"t":1})", R"({"type":"ready"})", R"({"t":"draining"})",
                             R"({"t":"steam_ticket_req","id":"x"})", R"({"t":"READY"})", R"(null)"}) {
        EXPECT_TRUE(handle(text).empty()) << text;
    }
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(log_text(), "");
}

TEST_F(Central, RelayReadyRegisters) {
    handle(R"({"t":"relay_ready","vid":"v1","edges":["e1",2,"e2"],"per_server":0,)"
           R"("ice":{"stun":["stun:s:1"]}})");
    {
        std::lock_guard l(c.session->mutex);
        const auto& s = c.session->state;
        EXPECT_EQ(s.vid, "v1");
        EXPECT_EQ(s.edges, (std::vector<std::string>{"e1", "e2"}));
        EXPECT_EQ(s.per_server, 1u);
        EXPECT_EQ(s.ice, (std::vector<IceServer>{{{"stun:s:1"}, "", ""}}));
    }
    EXPECT_TRUE(c.stats->connected.load());
    EXPECT_NE(log_text().find("[quarnel_lib::relay::agent][INFO] relay: registered (2 edge host(s))\n"),
              std::string::npos);
    // A later registration without a vid or edges: empty ones, grants kept.
    {
        std::lock_guard l(c.session->mutex);
        c.session->state.grants["g"] = Grant{"e1", "t", clock->now() + 1h};
    }
    handle(R"({"t":"relay_ready","edges":"e1"})");
    std::lock_guard l(c.session->mutex);
    EXPECT_EQ(c.session->state.vid, "");
    EXPECT_TRUE(c.session->state.edges.empty());
    EXPECT_EQ(c.session->state.per_server, 3u);
    EXPECT_EQ(c.session->state.grants.size(), 1u);
    EXPECT_TRUE(c.session->state.ice.empty());
}

TEST_F(Central, OffersAreTakenOrRefusedForEachReason) {
    register_as("v1");
    c.stats->accepting.store(false);
    auto refused = handle(offer("p0"));
    ASSERT_EQ(refused.size(), 1u) << "while a window is visible";
    EXPECT_EQ(refused[0].dump(), R"({"pc":"p0","t":"vol_close"})");
    EXPECT_TRUE(started.empty());

    c.stats->accepting.store(true);
    for (const char* pc : {"p1", "p2", "p3", "p4"}) EXPECT_TRUE(handle(offer(pc)).empty()) << pc;
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(c.stats->sessions.load(), 4u);
    EXPECT_EQ(started[0].pc, "p1");
    EXPECT_EQ(started[0].offer.type, "offer");
    EXPECT_EQ(started[0].offer.sdp, "v=0");
    EXPECT_EQ(started[0].session, c.session);
    EXPECT_EQ(started[0].context, ctx_);

    auto fifth = handle(offer("p5"));
    ASSERT_EQ(fifth.size(), 1u);
    EXPECT_EQ(fifth[0].dump(), R"({"pc":"p5","t":"vol_close"})");
    peers.erase("p4");
    auto again = handle(offer("p1"));
    ASSERT_EQ(again.size(), 1u) << "a pc already in peers";
    EXPECT_EQ(again[0].dump(), R"({"pc":"p1","t":"vol_close"})");
    EXPECT_TRUE(commands_of(0).empty()) << "the existing peer goes on";

    // No answer at all: another vid, no sdp, no pc, an sdp that is no
    // description.
    for (const std::string& text :
         {offer("p6", "v2"), std::string(R"({"t":"vol_offer","vid":"v1","pc":"p6"})"),
          std::string(R"({"t":"vol_offer","vid":"v1","sdp":{"type":"offer","sdp":"v=0"}})"),
          std::string(R"({"t":"vol_offer","vid":1,"pc":"p6","sdp":{"type":"offer","sdp":"v=0"}})"),
          std::string(R"({"t":"vol_offer","vid":"v1","pc":"p6","sdp":"v=0"})"),
          std::string(R"({"t":"vol_offer","vid":"v1","pc":"p6","sdp":{"type":"bogus","sdp":"v=0"}})"),
          std::string(R"({"t":"vol_offer","vid":"v1","pc":"p6","sdp":{"type":"offer"}})")}) {
        EXPECT_TRUE(handle(text).empty()) << text;
    }
    EXPECT_EQ(started.size(), 4u);
    EXPECT_FALSE(peers.contains("p6"));
}

TEST_F(Central, BeforeRegistrationOnlyAnEmptyVidMatches) {
    c.stats->accepting.store(true);
    EXPECT_TRUE(handle(offer("p1", "v1")).empty());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(handle(offer("p1", "")).empty());
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(Central, CandidatesAndClosesReachTheirPeer) {
    register_as("v1");
    c.stats->accepting.store(true);
    handle(offer("p1"));
    handle(R"({"t":"vol_ice","pc":"p1","c":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0",)"
           R"("sdpMLineIndex":0,"usernameFragment":null}})");
    handle(R"({"t":"vol_ice","pc":"p1","c":{"candidate":"c2"}})");
    // Dropped: unknown peer, no candidate, wrong types.
    for (const char* text : {R"({"t":"vol_ice","pc":"p9","c":{"candidate":"c"}})", R"({"t":"vol_ice","pc":"p1"})",
                             R"({"t":"vol_ice","pc":"p1","c":{"sdpMid":"0"}})", R"({"t":"vol_ice","pc":"p1","c":"c"})",
                             R"({"t":"vol_close","pc":"p9"})"})
        EXPECT_TRUE(handle(text).empty()) << text;
    handle(R"({"t":"vol_close","pc":"p1","vid":"other"})");
    auto cmds = commands_of(0);
    ASSERT_EQ(cmds.size(), 3u);
    ASSERT_EQ(cmds[0].kind, PeerCmd::Ice);
    EXPECT_EQ(cmds[0].candidate.candidate, "candidate:1 1 udp 1 1.2.3.4 5 typ host");
    EXPECT_EQ(cmds[0].candidate.sdp_mid, "0");
    EXPECT_EQ(cmds[0].candidate.sdp_mline_index, 0u);
    EXPECT_EQ(cmds[0].candidate.username_fragment, std::nullopt);
    ASSERT_EQ(cmds[1].kind, PeerCmd::Ice);
    EXPECT_EQ(cmds[1].candidate.candidate, "c2");
    EXPECT_EQ(cmds[1].candidate.sdp_mid, std::nullopt);
    EXPECT_EQ(cmds[2].kind, PeerCmd::Close);
    EXPECT_TRUE(peers.contains("p1")) << "the entry stays until the peer reports its end";
}

TEST_F(Central, EdgeGrantsFollowTheAllowlistAndExpire) {
    register_as("v1", R"(["e1"])");
    handle(R"({"t":"relay_grant","vid":"v1","grant":"g1","edge":"e1","vtoken":"vt","ttl_ms":500000})");
    handle(R"({"t":"relay_grant","vid":"v1","grant":"g0","edge":"e1","vtoken":"vt","ttl_ms":0})");
    // Nothing happens: another vid, missing or wrong members.
    for (const char* text : {R"({"t":"relay_grant","vid":"v2","grant":"g2","edge":"e1","vtoken":"vt"})",
                             R"({"t":"relay_grant","grant":"g2","edge":"e1","vtoken":"vt"})",
                             R"({"t":"relay_grant","vid":"v1","grant":2,"edge":"e1","vtoken":"vt"})",
                             R"({"t":"relay_grant","vid":"v1","grant":"g2","vtoken":"vt"})",
                             R"({"t":"relay_grant","vid":"v1","grant":"g2","edge":"e1"})"})
        handle(text);
    EXPECT_EQ(log_text().find("WARN"), std::string::npos) << log_text();
    handle(R"({"t":"relay_grant","vid":"v1","grant":"g3","edge":"E1","vtoken":"vt"})");
    EXPECT_EQ(testing::count(log_text(),
                             "[quarnel_lib::relay::agent][WARN] relay: grant for an edge not on the allowlist "
                             "\u2014 ignored\n"),
              1u);
    {
        std::lock_guard l(c.session->mutex);
        auto& g = c.session->state.grants;
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g.at("g1").expires, clock->now() + 120s);
        EXPECT_EQ(g.at("g1").vtoken, "vt");
    }
    // The next grant purges what has expired (ttl 0 at once), and one of the
    // same id replaces the old.
    clock->advance(60s);
    handle(R"({"t":"relay_grant","vid":"v1","grant":"g1","edge":"e1","vtoken":"vt2","ttl_ms":-5})");
    std::lock_guard l(c.session->mutex);
    auto& g = c.session->state.grants;
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g.at("g1").vtoken, "vt2");
    EXPECT_EQ(g.at("g1").expires, clock->now() + 60s);
}

TEST_F(Central, ExitGrantsFollowThePublicTargetAndMirrorRules) {
    register_as("v1", R"(["e1"])");
    auto grant = [&](const std::string& id, const std::string& host, const std::string& port,
                     const std::string& rest = "") {
        handle(R"({"t":"relay_exit_grant","vid":"v1","grant":")" + id + R"(","host":")" + host + R"(","port":)" + port +
               rest + "}");
    };
    grant("x1", "172.15.0.1", "27015", R"(,"ttl_ms":1000,"mirror":{"url":"wss://e1/m/1"})");
    grant("x2", "203.0.113.7", "27016", R"(,"mirror":{"url":"ws://e1/m/1"})");
    grant("x3", "203.0.113.8", "27017", R"(,"mirror":"wss://e1/m/1")");
    std::string warning =
        "[quarnel_lib::relay::agent][WARN] relay: exit grant for a non-public target \u2014 ignored\n";
    EXPECT_EQ(testing::count(log_text(), warning), 0u);
    grant("r1", "172.16.0.1", "27015");
    grant("r2", "172.31.255.255", "27015");
    grant("r3", "203.0.113.7", "0");
    grant("r4", "203.0.113.7", "70000");
    EXPECT_EQ(testing::count(log_text(), warning), 4u);
    // Ignored without a word.
    grant("i1", "localhost", "27015");
    grant("i2", "203.0.113.7", "-1");
    grant("i3", "203.0.113.7", "\"27015\"");
    handle(R"({"t":"relay_exit_grant","vid":"v2","grant":"i4","host":"203.0.113.7","port":1})");
    EXPECT_EQ(testing::count(log_text(), warning), 4u);

    std::lock_guard l(c.session->mutex);
    auto& x = c.session->state.exit_grants;
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x.at("x1").host, "172.15.0.1");
    EXPECT_EQ(x.at("x1").port, 27015);
    EXPECT_EQ(x.at("x1").mirror, "wss://e1/m/1");
    EXPECT_EQ(x.at("x1").expires, clock->now() + 1s);
    EXPECT_EQ(x.at("x2").mirror, std::nullopt) << "stored without its mirror";
    EXPECT_EQ(x.at("x3").mirror, std::nullopt);
}

TEST_F(Central, TokenRotationTakesOneTo4096Bytes) {
    struct Case {
        std::string token;
        bool taken;
    } cases[] = {
        {"", false},
        {"a", true},
        {std::string(4096, 'b'), true},
        {std::string(4097, 'c'), false},
        {std::string(5000, 'd'), false},
        {"0123456789", true},
    };
    std::string expected = token;
    for (const auto& c : cases) {
        handle(json{{"t", "broker_token"}, {"token", c.token}}.dump());
        if (c.taken) expected = c.token;
        EXPECT_EQ(token, expected) << c.token.size();
        std::lock_guard l(R.token_mutex);
        EXPECT_EQ(R.token.value_or(""), expected == "run-token" ? "" : expected) << c.token.size();
    }
    handle(R"({"t":"broker_token","token":7})");
    EXPECT_EQ(token, "0123456789");
    EXPECT_EQ(testing::read_file(*R.token_path), "0123456789");
}

}  // namespace
}  // namespace quarnel::relay::agent
