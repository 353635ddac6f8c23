// The relay in the real client, end to end: an allowed and paired client
// against the stand-in of the central service (which also serves the pages
// the client opens), with a stand-in tray host on the client's bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/central_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/site.h"
#include "support/tray_host.h"

namespace quarnel::testing {
namespace {

using Event = CentralStandin::Event;
using nlohmann::json;

class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) QUARNEL_CANNOT_RUN("needs a display (run under tools/with-display.sh)");
        h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
        write_file(h.config_dir() / "relay-consent.json",
                   R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})");
        write_file(token_path(), "e2e-token");
    }
    std::filesystem::path token_path() const { return h.config_dir() / "relay-agent.token"; }

    std::string windows() const {
        Process list({XWIN, "list", std::to_string(client->pid())}, h.env(), h.home(), "xwin");
        list.wait(5s);
        return list.out();
    }
    bool game_window_is(const std::string& state) {
        return wait_until(
            [&] {
                for (const auto& line : lines_with(windows(), " 1280x720 "))
                    return (line.find(" unmapped ") != std::string::npos ? "unmapped" : "mapped") == state;
                return false;
            },
            20s, 50ms);
    }
    std::optional<std::string> relay_line(TrayHost& host, const TrayHost::Item& item, const std::string& want) {
        auto menu = host.wait_for_menu(
            item, [&](const auto& m) { return m.size() == 7 && m[1].label == want; }, 20s);
        if (!menu) {
            auto now = host.menu(item);
            return now && now->size() > 1 ? (*now)[1].label : "(no menu)";
        }
        return std::nullopt;
    }

    ClientHarness h;
    std::unique_ptr<Process> client;
};

TEST_F(RelayClient, RegistersRefusesOffersWhileVisibleTakesPlayersFromTheTrayAndEndsOn4001) {
    CentralStandin::Options o;
    o.site = true;
    o.expect = CentralStandin::Options::Auth{"e2e-token", "relay", std::nullopt};
    o.then = Act{Act::Ready};
    CentralStandin central(o);
    TrayHost host(h.bus_address());
    h.set_env("VEXA_ORIGIN", central.origin());
    client = h.launch();

    auto connected = central.next_of(Event::Connected, 30s);
    ASSERT_TRUE(connected) << client->out();
    EXPECT_EQ(connected->origin, central.origin());
    auto auth = central.next_message("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->text, R"({"broker_token":"e2e-token","role":"relay","t":"auth"})");
    auto hello = central.next_message("relay_hello");
    ASSERT_TRUE(hello) << client->out();
    EXPECT_EQ(json::parse(hello->text)["accepting"], false) << "a window is open";

    auto item = host.wait_for_item(20s);
    ASSERT_TRUE(item) << client->out();
    EXPECT_EQ(relay_line(host, *item, "Relaying: connecting\u2026"), std::nullopt);

    central.send(R"({"t":"relay_ready","vid":"v1","edges":["edge1.vexa.example"]})");
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay::agent][INFO] relay: registered (1 edge host(s))\n", 20s))
        << client->out();
    ASSERT_TRUE(client->wait_for_output("page load finished: " + central.origin() + "/\n", 30s)) << client->out();
    ASSERT_TRUE(game_window_is("mapped")) << windows();
    EXPECT_EQ(relay_line(host, *item, "Relaying: paused while the game is open"), std::nullopt);

    // With the game window on screen every offer is refused.
    central.send(R"({"t":"vol_offer","vid":"v1","pc":"p1","sdp":{"type":"offer","sdp":"v=0"}})");
    auto refused = central.next_message("vol_close");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, R"({"pc":"p1","t":"vol_close"})");

    // Hidden to the tray: the next two-second check takes players.
    Process close({XWIN, "close", std::to_string(client->pid()), "Quarnel", "1280x720"}, h.env(), h.home(),
                  "xwin-close");
    ASSERT_EQ(close.wait(5s), 0) << windows();
    ASSERT_TRUE(game_window_is("unmapped")) << windows();
    auto hidden_at = std::chrono::steady_clock::now();
    std::optional<Event> taking;
    for (auto deadline = hidden_at + 10s; std::chrono::steady_clock::now() < deadline;) {
        taking = central.next_message("relay_stats", 10s);
        if (!taking || json::parse(taking->text)["accepting"] == true) break;
    }
    ASSERT_TRUE(taking) << client->out();
    EXPECT_EQ(taking->text, R"({"accepting":true,"bytes_down":0,"bytes_up":0,"sessions":0,"t":"relay_stats"})");
    EXPECT_LT(taking->at - hidden_at, 3s);
    EXPECT_TRUE(client->wait_for_output("[quarnel_lib::relay::agent][INFO] relay: in the tray \u2014 taking players\n"))
        << client->out();
    EXPECT_EQ(relay_line(host, *item, "Relaying: on (idle)"), std::nullopt);

    // An offer now starts a peer task, whose end is reported.
    central.send(R"({"t":"vol_offer","vid":"v1","pc":"p2","sdp":{"type":"offer","sdp":"v=0"}})");
    EXPECT_TRUE(client->wait_for_output("[quarnel_lib::relay::agent][INFO] relay: peer ended: ")) << client->out();

    // The refusal of the token ends the agent and deletes its file.
    central.close(4001);
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib::relay::agent][INFO] relay: agent stopped\n", 20s))
        << client->out();
    EXPECT_TRUE(client->out().find("relay: central refused the pairing token") != std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    EXPECT_EQ(relay_line(host, *item, "Relaying: connecting\u2026"), std::nullopt) << "allowed, not connected";
    EXPECT_EQ(central.sessions_started(), 1);
    EXPECT_TRUE(client->running());
    EXPECT_EQ(client->out().find("e2e-token"), std::string::npos);
    EXPECT_EQ(read_file(h.log_file()).find("e2e-token"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::testing
