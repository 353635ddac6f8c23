// The client program end to end: a pairing stored by an earlier run, the
// keltrim bundled beside the client in its simulated-Steam mode, and the
// stand-in of the central service asking for tickets.
#include <gtest/gtest.h>

#include <fstream>

#include "support/central_standin.h"
#include "support/process.h"

namespace quarnel {
namespace {

using testing::Act;
using testing::CentralStandin;
using testing::ClientHarness;
using testing::count;
using testing::ticket_for;
using namespace std::chrono_literals;

TEST(ClientSteamLink, AStoredPairingAnswersTicketsThroughTheBundledSidecar) {
    CentralStandin central({.then = Act{Act::Nothing}});
    ClientHarness h;
    h.set_env("VEXA_ORIGIN", central.origin());
    h.unset_env("VEXA_KELTRIM");  // the keltrim beside the client
    h.set_env("KELTRIM_FAKE_STEAM", "1");
    h.set_env("TMPDIR", h.home().string());  // the children's scratch folders stay in the test's home
    std::filesystem::create_directories(h.config_dir());
    auto token_file = h.config_dir() / "keltrim.token";
    std::ofstream(token_file) << "  stored-client-token\n";
    std::filesystem::permissions(token_file, std::filesystem::perms(0600));

    auto client = h.launch();
    auto hello = central.next_of(CentralStandin::Event::Connected, 30s);
    ASSERT_TRUE(hello) << client->out() << client->err();
    EXPECT_EQ(hello->origin, central.origin());
    auto auth = central.next_message("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->text, R"({"broker_token":"stored-client-token","role":"broker","t":"auth"})");
    EXPECT_TRUE(client->wait_for_output("[quarnel_lib::steam][INFO] keltrim: resuming a stored pairing\n"));

    central.send(R"({"t":"ready"})");
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::steam][INFO] keltrim: paired and listening\n"));

    central.send(R"({"t":"steam_ticket_req","id":"c1","server":"192.0.2.7:27015","challenge":1234,)"
                 R"("steamid":"90071992547409920","secure":1,"gamedir":"czero"})");
    auto res = central.next_message("steam_ticket_res");
    ASSERT_TRUE(res) << client->err();
    EXPECT_EQ(res->text,
              R"({"challenge":1234,"id":"c1","t":"steam_ticket_res","ticket":")" + ticket_for(27015) + R"("})");
    central.send(R"({"t":"steam_ticket_req","id":"c2","server":"192.0.2.7:27016","challenge":-1,)"
                 R"("steamid":"90071992547409920","secure":0,"gamedir":"czero"})");
    res = central.next_message("steam_ticket_res");
    ASSERT_TRUE(res) << client->err();
    EXPECT_EQ(res->text,
              R"({"challenge":-1,"id":"c2","t":"steam_ticket_res","ticket":")" + ticket_for(27016) + R"("})");

    // The sidecar saw: cstrike at its start, czero, the first ticket, the
    // release of the first, the second.
    std::string err = client->err();
    std::vector<std::string> seen;
    for (std::size_t pos = err.find("[keltrim] <- "); pos != std::string::npos;
         pos = err.find("[keltrim] <- ", pos + 1))
        seen.push_back(err.substr(pos + 13, err.find('\n', pos) - pos - 13));
    EXPECT_EQ(seen, (std::vector<std::string>{"sb_gamedir", "sb_gamedir", "sb_connect", "sb_disconnect", "sb_connect"}))
        << err;
    EXPECT_NE(err.find("activating gamedir \"czero\" (appid 80)"), std::string::npos) << err;

    std::string log = testing::read_file(h.log_file());
    EXPECT_EQ(count(log, "keltrim: minted 234 bytes for 192.0.2.7:"), 2u) << log;
    EXPECT_EQ(log.find("stored-client-token"), std::string::npos);
    EXPECT_EQ(client->out().find("stored-client-token"), std::string::npos);
    EXPECT_EQ(err.find("stored-client-token"), std::string::npos);
}

TEST(ClientSteamLink, AMissingVexaKeltrimMeansNoSidecarEvenWithOneBesideTheClient) {
    CentralStandin central({.then = Act{Act::Nothing}});
    ClientHarness h;
    h.set_env("VEXA_ORIGIN", central.origin());
    h.set_env("VEXA_KELTRIM", (h.home() / "no-such-keltrim").string());
    std::filesystem::create_directories(h.config_dir());
    std::ofstream(h.config_dir() / "keltrim.token") << "stored-but-unused-token";

    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(
        "[quarnel_lib::steam][INFO] no keltrim sidecar bundled - Steam-authed servers will not be joinable\n", 30s))
        << client->out() << client->err();
    EXPECT_FALSE(central.next_of(CentralStandin::Event::Connected, 500ms)) << "the link started";
    EXPECT_EQ(count(client->out(), "keltrim: resuming a stored pairing"), 0u);
}

}  // namespace
}  // namespace quarnel
