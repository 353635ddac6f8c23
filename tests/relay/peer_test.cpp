// Relay peers on the real road: Debian's chromium plays the other player,
// the test plays the central service (it carries the offer, the answer and
// the candidates), and a GoldSrc stand-in on the documentation address
// 203.0.113.7 is the public game server. Runs inside a private network
// namespace (tools/netns-run.sh), so nothing leaves the machine.
#include "relay/peer.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/goldsrc_standin.h"
#include "support/needs.h"
#include "support/peer_rig.h"

namespace quarnel::relay::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace testing;

const std::string server_address = "203.0.113.7";

class RelayPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUARNEL_IN_NETNS")) QUARNEL_CANNOT_RUN("runs inside tools/netns-run.sh only");
        if (auto why = BrowserPlayer::unavailable()) QUARNEL_CANNOT_RUN(*why);
    }
};

TEST_F(RelayPeer, FramesReachTheServerCheckedAndItsAnswersComeBack) {
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    PeerRig rig;
    rig.grant("g-1", server.port());
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_EQ(rig.from_peer("vol_answer").size(), 1u);
    auto ice = rig.from_peer("vol_ice");
    ASSERT_FALSE(ice.empty());
    EXPECT_EQ(ice[0]["pc"], "pc-1");
    EXPECT_TRUE(ice[0]["c"]["candidate"].is_string());

    ASSERT_TRUE(rig.open_exit("g-1"));
    std::string target = server_address + ":" + std::to_string(server.port());
    EXPECT_EQ(rig.target_count(target), 1u);
    ASSERT_EQ(rig.from_peer("relay_session").size(), 1u);
    EXPECT_EQ(rig.from_peer("relay_session")[0], json({{"grant", "g-1"}, {"state", "opened"}, {"t", "relay_session"}}));

    // Refused before the first connectionless datagram: a sequenced one.
    rig.game_send(sequenced(7));
    auto hello = connectionless('T', 20);
    rig.game_send(hello);
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].game.size() == 1; })) << rig.log();
    auto answer = hello;
    answer[4] = 'A';
    EXPECT_EQ(rig.pages[0].game[0], answer);

    // Sequenced traffic both ways, the largest frame included; a frame of
    // 16385 bytes and one with a command byte of the server's list are
    // dropped.
    rig.game_send(sequenced(100));
    rig.game_send(sequenced(101, 16384));
    rig.game_send(sequenced(102, 16385));
    rig.game_send(connectionless('I'));
    rig.game_send(sequenced(103));
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].game.size() == 4; })) << rig.log();
    EXPECT_EQ(rig.pages[0].game[1], sequenced(100));
    EXPECT_EQ(rig.pages[0].game[2], sequenced(101, 16384));
    EXPECT_EQ(rig.pages[0].game[3], sequenced(103));
    auto at_server = server.received();
    ASSERT_EQ(at_server.size(), 4u);
    EXPECT_EQ(at_server[0], hello);

    // The server's datagrams are checked too: a page command byte and a
    // number far outside the window are refused, the next good one passes.
    server.send_to_last(connectionless('T'));
    server.send_to_last(sequenced(5000));
    server.send_to_last(sequenced(104));
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].game.size() == 5; })) << rig.log();
    EXPECT_EQ(rig.pages[0].game[4], sequenced(104));

    rig.ctl_send({{"t", "close"}});
    ASSERT_TRUE(rig.spin([&] { return rig.from_peer("relay_session").size() == 2; }));
    std::uint64_t up = 20 + 40 + 16384 + 40;
    std::uint64_t down = up + 40;
    EXPECT_EQ(rig.from_peer("relay_session")[1], json({{"bytes_down", down},
                                                       {"bytes_up", up},
                                                       {"grant", "g-1"},
                                                       {"reason", "page_closed"},
                                                       {"state", "closed"},
                                                       {"t", "relay_session"}}));
    EXPECT_EQ(rig.target_count(target), 0u);
    EXPECT_EQ(rig.stats->bytes_up.load(), up);
    EXPECT_EQ(rig.stats->bytes_down.load(), down);
    // With the exit gone a frame goes nowhere.
    rig.game_send(connectionless('T'));
    rig.spin([] { return false; }, 300ms);
    EXPECT_EQ(server.received().size(), 4u);

    rig.close_peer();
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].ended.has_value(); }));
    EXPECT_FALSE(*rig.pages[0].ended);
    EXPECT_EQ(rig.from_peer("vol_close"), std::vector<json>{json({{"pc", "pc-1"}, {"t", "vol_close"}})});
    EXPECT_TRUE(rig.spin([&] { return rig.pages[0].closed.size() == 2; }, patient(5000ms)))
        << "the page still sees open channels";
}

// The address of a candidate line ("candidate:F C udp P ADDRESS PORT typ
// ..."), or of an SDP "a=candidate:" line.
std::string candidate_address(const std::string& line) {
    std::istringstream in(line);
    std::string field;
    for (int i = 0; i < 5 && in >> field; ++i) {}
    return field;
}

TEST_F(RelayPeer, OnlyIPv4CandidatesAreOffered) {
    // The namespace's q0 has 2001:db8::7 and a link-local fe80:: address
    // beside 198.51.100.7 (tools/netns-run.sh); the peer gathers as the
    // client does.
    PeerRig rig;
    rig.timing.local_addresses = PeerTiming{}.local_addresses;
    ASSERT_TRUE(rig.start()) << rig.log();
    // Host candidates are all there once the channels are open; a moment
    // more for any late one.
    rig.spin([] { return false; }, 500ms);

    auto ice = rig.from_peer("vol_ice");
    ASSERT_FALSE(ice.empty());
    int ipv4 = 0;
    for (const auto& m : ice) {
        std::string address = candidate_address(m["c"]["candidate"]);
        EXPECT_EQ(address.find(':'), std::string::npos) << m["c"]["candidate"];
        if (address == "198.51.100.7") ++ipv4;
    }
    EXPECT_GE(ipv4, 1) << json(ice).dump();

    ASSERT_EQ(rig.from_peer("vol_answer").size(), 1u);
    std::string sdp = rig.from_peer("vol_answer")[0]["sdp"]["sdp"];
    EXPECT_EQ(sdp.find("IP6"), std::string::npos) << sdp;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("a=candidate:")) continue;
        EXPECT_EQ(candidate_address(line).find(':'), std::string::npos) << line;
    }
}

TEST_F(RelayPeer, AMachineWithOnlyIPv6CannotRelay) {
    // Only IPv6 left on q0: the peer ends in its set-up, before it answers,
    // and nothing of the machine's addresses goes out.
    ASSERT_EQ(std::system("ip addr del 198.51.100.7/24 dev q0"), 0);
    PeerRig rig;
    rig.timing.local_addresses = PeerTiming{}.local_addresses;
    ASSERT_TRUE(rig.start({{"t", "start"}}, false)) << rig.log();
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].ended.has_value(); })) << rig.log();
    EXPECT_EQ(*rig.pages[0].ended, "webrtc: no IPv4 address to gather candidates on");
    EXPECT_TRUE(rig.central.empty()) << json(rig.central).dump();
}

TEST_F(RelayPeer, OpenExitRefusals) {
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    PeerRig rig;
    {
        std::lock_guard l(rig.session->mutex);
        rig.session->state.per_server = 1;
        rig.session->state.targets["203.0.113.7:27015"] = 1;
    }
    rig.grant("full", 27015);
    rig.grant("bad-host", 27015, "255.255.255.255");
    rig.grant("expired", server.port());
    {
        std::lock_guard l(rig.session->mutex);
        rig.session->state.exit_grants["expired"].expires = rig.timing.now() - 1ms;
    }
    rig.grant("good", server.port());
    ASSERT_TRUE(rig.start()) << rig.log();
    struct Case {
        json command;
        json reply;
    } cases[] = {
        {{{"t", "open_exit"}, {"grant", "nope"}}, {{"error", "bad_grant"}, {"t", "open_err"}}},
        {{{"t", "open_exit"}, {"grant", "expired"}}, {{"error", "bad_grant"}, {"t", "open_err"}}},
        {{{"t", "open_exit"}, {"grant", "full"}}, {{"error", "busy_target"}, {"t", "open_err"}}},
        // Used up by the refusal.
        {{{"t", "open_exit"}, {"grant", "full"}}, {{"error", "bad_grant"}, {"t", "open_err"}}},
        {{{"t", "open_exit"}, {"grant", "good"}}, {{"t", "opened"}}},
        {{{"t", "open_exit"}, {"grant", "bad-host"}}, {{"error", "busy"}, {"t", "open_err"}}},
    };
    for (const auto& c : cases) {
        rig.pages[0].ctl.clear();
        rig.ctl_send(c.command);
        ASSERT_TRUE(rig.spin([&] { return !rig.pages[0].ctl.empty(); })) << c.command;
        EXPECT_EQ(rig.pages[0].ctl[0], c.reply) << c.command;
    }
    EXPECT_EQ(rig.target_count("203.0.113.7:27015"), 1u);
    // Commands that are not ours get no answer at all.
    for (auto text : {"{}", "[]", "not json", R"({"t":5})", R"({"t":"nonsense"})"})
        rig.browser().send({{"t", "send"}, {"label", "vexa-vol-ctl"}, {"text", text}});
    rig.pages[0].ctl.clear();
    rig.ctl_send({{"t", "close"}});
    // A control message over 4096 bytes is dropped.
    rig.ctl_send({{"t", "open_exit"}, {"grant", "bad-host"}, {"pad", std::string(4096, 'x')}});
    rig.ctl_send({{"t", "open_exit"}, {"grant", "bad-host"}});
    ASSERT_TRUE(rig.spin([&] { return !rig.pages[0].ctl.empty(); }));
    std::string reply_error = rig.pages[0].ctl[0].value("error", "");
    EXPECT_EQ(reply_error.rfind("connect: ", 0), 0u) << rig.pages[0].ctl[0];
    auto reports = rig.from_peer("relay_session");
    ASSERT_EQ(reports.size(), 3u);  // opened, closed, failed
    EXPECT_EQ(reports[1]["reason"], "page_closed");
    EXPECT_EQ(reports[2],
              json({{"grant", "bad-host"}, {"reason", "open_failed"}, {"state", "failed"}, {"t", "relay_session"}}));
    EXPECT_EQ(rig.target_count("203.0.113.7:27015"), 1u);
}

TEST_F(RelayPeer, TextMessagesAreTakenWholeNulBytesIncluded) {
    using namespace std::string_literals;
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    PeerRig rig;
    rig.grant("g", server.port());
    ASSERT_TRUE(rig.start()) << rig.log();
    auto& ctl = rig.pages[0].ctl;
    auto text = [&](const std::string& label, const std::string& t) {
        rig.browser().send({{"t", "send"}, {"label", label}, {"text", t}});
    };
    // A command that answers, sent after a text whose effect is looked at:
    // its reply comes once that text has been handled.
    auto after = [&](const json& command) {
        std::size_t before = ctl.size();
        rig.ctl_send(command);
        EXPECT_TRUE(rig.spin([&] { return ctl.size() > before; })) << command;
        return ctl;
    };

    // 5031 bytes: over the limit, whatever stands before the NUL.
    std::string cut = R"({"t":"open_exit","grant":"g"})";
    cut.push_back('\0');
    cut.append(5000, 'x');
    text("vexa-vol-ctl", cut);
    EXPECT_EQ(after({{"t", "open_exit"}, {"grant", "none"}}),
              std::vector<json>{json({{"error", "bad_grant"}, {"t", "open_err"}})});
    ctl.clear();
    ASSERT_TRUE(rig.open_exit("g"));

    // A game frame sent as text, a NUL inside: all its 13 bytes go out.
    rig.game_send(connectionless('T'));
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].game.size() == 1; })) << rig.log();
    text("vexa-vol", "ABCDEFGH\0wxyz"s);
    ASSERT_TRUE(rig.spin([&] { return server.received().size() == 2; })) << rig.log();
    auto frame = server.received()[1];
    EXPECT_EQ(std::string(frame.begin(), frame.end()), "ABCDEFGH\0wxyz"s);

    // A close with more after a NUL is no JSON: the exit stays open.
    text("vexa-vol-ctl", R"({"t":"close"})"s + "\0junk"s);
    EXPECT_EQ(after({{"t", "probe"}, {"edge", "x"}}), std::vector<json>{json({{"error", "busy"}, {"t", "probe_err"}})});
    EXPECT_EQ(rig.from_peer("relay_session").size(), 1u);
}

TEST_F(RelayPeer, TheControlChannelTakesMessagesOfUpTo4096Bytes) {
    PeerRig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    auto& ctl = rig.pages[0].ctl;
    // A probe of an edge that is not allowed, padded to a size.
    auto probe = [](std::size_t size) {
        json j = {{"t", "probe"}, {"edge", "x"}, {"pad", ""}};
        j["pad"] = std::string(size - j.dump().size(), 'p');
        return j;
    };
    ASSERT_EQ(probe(4096).dump().size(), 4096u);
    ASSERT_EQ(probe(4097).dump().size(), 4097u);
    rig.ctl_send(probe(4097));
    rig.ctl_send(probe(4096));
    rig.ctl_send(probe(4097));
    rig.ctl_send({{"t", "probe"}, {"edge", "y"}});
    ASSERT_TRUE(rig.spin([&] { return ctl.size() >= 2; })) << rig.log();
    rig.spin([] { return false; }, 300ms);
    json refused = {{"error", "edge_not_allowed"}, {"t", "probe_err"}};
    EXPECT_EQ(ctl, std::vector<json>({refused, refused}));
}

TEST_F(RelayPeer, AClosedServerPortEndsTheExitAndTellsThePage) {
    int port;
    { port = GoldSrcStandin(server_address, GoldSrcStandin::Echo).port(); }
    PeerRig rig;
    rig.grant("g", port);
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_TRUE(rig.open_exit("g"));
    rig.game_send(connectionless('T'));
    ASSERT_TRUE(rig.spin([&] { return rig.from_peer("relay_session").size() == 2; }));
    auto report = rig.from_peer("relay_session")[1];
    EXPECT_EQ(report["state"], "closed");
    EXPECT_EQ(report["reason"], "open_failed");
    EXPECT_EQ(report["bytes_up"], 16);
    ASSERT_TRUE(rig.spin([&] { return !rig.pages[0].ctl.empty(); }));
    EXPECT_EQ(rig.pages[0].ctl[0], json({{"t", "closed"}, {"why", "udp: Connection refused"}}));
    EXPECT_FALSE(rig.pages[0].ended);
}

TEST_F(RelayPeer, TheWatchdogEndsSilentAndIdleExits) {
    GoldSrcStandin silent(server_address, GoldSrcStandin::Silent);
    PeerRig rig;
    rig.timing.now = &fake_now;
    rig.timing.watchdog = 50ms;
    fake_ms = 1000000;
    rig.grant("quiet", silent.port());
    rig.grant("idle", silent.port());
    ASSERT_TRUE(rig.start()) << rig.log();

    ASSERT_TRUE(rig.open_exit("quiet"));
    rig.game_send(connectionless('T'));
    ASSERT_TRUE(rig.spin([&] { return silent.datagrams() == 1; }));
    fake_ms += 15000;  // exactly 15 s: not yet
    rig.spin([] { return false; }, 300ms);
    EXPECT_EQ(rig.from_peer("relay_session").size(), 1u);
    fake_ms += 1;
    ASSERT_TRUE(rig.spin([&] { return rig.from_peer("relay_session").size() == 2; }));
    EXPECT_EQ(rig.from_peer("relay_session")[1], json({{"bytes_down", 0},
                                                       {"bytes_up", 16},
                                                       {"grant", "quiet"},
                                                       {"reason", "server_silent"},
                                                       {"state", "failed"},
                                                       {"t", "relay_session"}}));
    ASSERT_TRUE(rig.spin([&] { return !rig.pages[0].ctl.empty(); }));
    EXPECT_EQ(rig.pages[0].ctl[0], json({{"t", "closed"}, {"why", "server_silent"}}));

    // Nothing either way: idle after 120 s, not at 120 s.
    rig.pages[0].ctl.clear();
    ASSERT_TRUE(rig.open_exit("idle"));
    fake_ms += 120000;
    rig.spin([] { return false; }, 300ms);
    EXPECT_EQ(rig.from_peer("relay_session").size(), 3u);
    fake_ms += 1;
    ASSERT_TRUE(rig.spin([&] { return rig.from_peer("relay_session").size() == 4; }));
    EXPECT_EQ(rig.from_peer("relay_session")[3], json({{"bytes_down", 0},
                                                       {"bytes_up", 0},
                                                       {"grant", "idle"},
                                                       {"reason", "idle"},
                                                       {"state", "closed"},
                                                       {"t", "relay_session"}}));
    ASSERT_TRUE(rig.spin([&] { return !rig.pages[0].ctl.empty(); }));
    EXPECT_EQ(rig.pages[0].ctl[0], json({{"t", "closed"}, {"why", "idle"}}));
}

TEST_F(RelayPeer, TheCentralClosingThePeerReportsTheExitAsClosedByThePage) {
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    PeerRig rig;
    rig.grant("g", server.port());
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_TRUE(rig.open_exit("g"));
    rig.close_peer();
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].ended.has_value(); }));
    EXPECT_FALSE(*rig.pages[0].ended);
    auto reports = rig.from_peer("relay_session");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["reason"], "page_closed");
    EXPECT_EQ(reports[1]["state"], "closed");
    ASSERT_EQ(rig.from_peer("vol_close").size(), 1u);
    // The report comes before "vol_close".
    EXPECT_EQ(rig.central.back()["t"], "vol_close");
}

TEST_F(RelayPeer, ATabClosedAbruptlyEndsThePeerAndItsExitAsLost) {
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    PeerRig rig;
    rig.grant("g", server.port());
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_TRUE(rig.open_exit("g"));
    auto t0 = std::chrono::steady_clock::now();
    rig.browser().close_page(0);
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].ended.has_value(); }, 90s));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(*rig.pages[0].ended);
    EXPECT_TRUE(**rig.pages[0].ended == "peer closed" || **rig.pages[0].ended == "peer failed" ||
                **rig.pages[0].ended == "channel closed")
        << **rig.pages[0].ended;
    // libnice's checks fail a silent browser after about 50 s.
    std::printf("the peer ended %.1f s after the tab closed\n", std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 70s);
    auto reports = rig.from_peer("relay_session");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["reason"], "peer_lost");
    EXPECT_EQ(rig.central.back(), json({{"pc", "pc-1"}, {"t", "vol_close"}}));
}

// The page's frames are charged to the shared budget before any check:
// frames that the GoldSrc check refuses use up the window all the same, so
// a good frame in it is dropped. The good frame of the next window passes.
TEST_F(RelayPeer, FramesTheCheckRefusesStillUseUpTheBudget) {
    GoldSrcStandin server(server_address, GoldSrcStandin::Echo);
    PeerRig rig;
    rig.budget = std::make_shared<Budget>(&counting_now);  // one window until fake_ms moves
    budget_reads = 0;
    rig.grant("g", server.port());
    ASSERT_TRUE(rig.start()) << rig.log();
    ASSERT_TRUE(rig.open_exit("g"));
    // Sequenced frames before any connectionless one, refused by the check:
    // exactly the 250000 bytes of the window. Then a good one.
    for (std::uint32_t i = 0; i < 15; ++i) rig.game_send(sequenced(i, 16384));
    rig.game_send(sequenced(15, 250000 - 15 * 16384));
    rig.game_send(connectionless('T', 30));
    ASSERT_TRUE(rig.spin([&] { return budget_reads >= 17 || !server.received().empty(); })) << rig.log();
    EXPECT_TRUE(server.received().empty()) << "the good frame went out in a window already used up";

    fake_ms += 1000;
    auto next = connectionless('T', 20);
    rig.game_send(next);
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].game.size() == 1; })) << rig.log();
    EXPECT_EQ(server.received(), std::vector<std::vector<std::uint8_t>>{next});
}

TEST_F(RelayPeer, AllChannelsMustComeWithinTheSetUpTime) {
    PeerRig rig;
    rig.timing.setup = 1500ms;
    ASSERT_TRUE(rig.start({{"t", "start"}, {"labels", {"vexa-vol", "other"}}}, false));
    ASSERT_TRUE(rig.spin([&] { return rig.pages[0].ended.has_value(); }, patient(15000ms)))
        << nlohmann::json(rig.central).dump() << "\n"
        << rig.log();
    EXPECT_EQ(*rig.pages[0].ended, "peer setup timed out");
    EXPECT_EQ(rig.central.back(), json({{"pc", "pc-1"}, {"t", "vol_close"}}));
    EXPECT_TRUE(rig.from_peer("relay_session").empty());
}

}  // namespace
}  // namespace quarnel::relay::agent
