// The relay on the whole road: Debian's chromium plays the other player, the
// stand-in central service carries its offer, answer and candidates to the
// real client's relay agent, whose peer opens an exit to a GoldSrc stand-in
// on the documentation address 203.0.113.7. Runs inside a private network
// namespace (tools/netns-run.sh), so nothing leaves the machine.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/browser.h"
#include "support/central_standin.h"
#include "support/goldsrc_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/tray_host.h"

namespace quarnel::testing {
namespace {

using Event = CentralStandin::Event;
using nlohmann::json;

std::string b64(const std::vector<std::uint8_t>& v) {
    gchar* e = g_base64_encode(v.data(), v.size());
    std::string s(e);
    g_free(e);
    return s;
}

TEST(RelayRoad, APlayersFramesGoThroughTheClientsRelayToTheServerAndBack) {
    if (!std::getenv("QUARNEL_IN_NETNS")) QUARNEL_CANNOT_RUN("runs inside tools/netns-run.sh only");
    if (auto why = BrowserPlayer::unavailable()) QUARNEL_CANNOT_RUN(*why);

    GoldSrcStandin server("203.0.113.7", GoldSrcStandin::Echo);
    CentralStandin::Options o;
    o.site = true;
    o.expect = CentralStandin::Options::Auth{"road-token", "relay", std::nullopt};
    o.then = Act{Act::Ready};
    CentralStandin central(o);

    ClientHarness h;
    h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
    write_file(h.config_dir() / "relay-consent.json", R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})");
    write_file(h.config_dir() / "relay-agent.token", "road-token");
    h.set_env("VEXA_ORIGIN", central.origin());
    TrayHost host(h.bus_address());
    auto client = h.launch();

    ASSERT_TRUE(central.next_message("relay_hello", 30s)) << client->out();
    central.send(R"({"t":"relay_ready","vid":"v1","edges":[]})");
    auto item = host.wait_for_item(20s);
    ASSERT_TRUE(item) << client->out();
    ASSERT_TRUE(client->wait_for_output("page load finished: " + central.origin() + "/\n", 30s)) << client->out();
    // Hidden to the tray, the relay takes players.
    auto closed = [&] {
        Process close({XWIN, "close", std::to_string(client->pid()), "Quarnel", "1280x720"}, h.env(), h.home(),
                      "xwin-close");
        return close.wait(5s) == 0;
    };
    ASSERT_TRUE(wait_until(closed, 20s, 200ms));
    ASSERT_TRUE(client->wait_for_output("relay: in the tray \u2014 taking players\n", 20s)) << client->out();

    BrowserPlayer browser(h.home() / "browser.log");
    ASSERT_TRUE(browser.ready()) << read_file(h.home() / "browser.log");
    browser.send({{"t", "start"}});
    auto offer = browser.next("offer");
    ASSERT_TRUE(offer) << read_file(h.home() / "browser.log");
    central.send(json{{"t", "vol_offer"}, {"vid", "v1"}, {"pc", "p1"}, {"sdp", (*offer)["sdp"]}}.dump());

    // The test carries the signalling both ways until both channels are open.
    std::vector<json> page;         // the page's reports other than signalling
    std::vector<json> ctl;          // texts on the page's control channel
    std::vector<std::string> game;  // binary messages on the game channel (base64)
    int opened = 0;
    auto pump = [&] {
        while (auto e = central.next(0ms)) {
            if (e->kind != Event::Text) continue;
            json m = json::parse(e->text, nullptr, false);
            if (m.value("t", "") == "vol_answer") browser.send({{"t", "answer"}, {"sdp", m["sdp"]}});
            if (m.value("t", "") == "vol_ice") browser.send({{"t", "ice"}, {"c", m["c"]}});
        }
        for (auto& r : browser.take_all()) {
            std::string t = r.value("t", "");
            if (t == "ice") {
                central.send(json{{"t", "vol_ice"}, {"pc", "p1"}, {"c", r["c"]}}.dump());
            } else if (t == "open") {
                ++opened;
            } else if (t == "msg" && r["label"] == "vexa-vol-ctl") {
                ctl.push_back(json::parse(r["text"].get<std::string>()));
            } else if (t == "msg") {
                game.push_back(r["b64"]);
            } else {
                page.push_back(r);
            }
        }
    };
    auto until = [&](auto done, std::chrono::milliseconds timeout = 30s) {
        return wait_until([&] { return pump(), done(); }, timeout, 20ms);
    };
    ASSERT_TRUE(until([&] { return opened == 2; })) << client->out() << read_file(h.home() / "browser.log");
    // The tray counts the player.
    auto line = host.wait_for_menu(
        *item, [](const auto& m) { return m.size() == 7 && m[1].label == "Relaying: on (1 player)"; }, 20s);
    EXPECT_TRUE(line) << client->out();

    central.send(json{
        {"t", "relay_exit_grant"}, {"vid", "v1"}, {"grant", "x1"}, {"host", "203.0.113.7"}, {"port", server.port()}}
                     .dump());
    // Sent twice a second until the grant has reached the session.
    ASSERT_TRUE(until(
        [&] {
            if (!ctl.empty() && ctl.back() == json({{"t", "opened"}})) return true;
            browser.send({{"t", "send"}, {"label", "vexa-vol-ctl"}, {"text", R"({"grant":"x1","t":"open_exit"})"}});
            g_usleep(500000);
            return false;
        },
        20s))
        << client->out();

    std::vector<std::uint8_t> hello = {0xFF, 0xFF, 0xFF, 0xFF, 'T', 'S', 'o', 'u', 'r', 'c', 'e', 0};
    browser.send({{"t", "send"}, {"label", "vexa-vol"}, {"b64", b64(hello)}});
    auto answer = hello;
    answer[4] = 'A';
    ASSERT_TRUE(until([&] { return !game.empty(); })) << client->out();
    EXPECT_EQ(game[0], b64(answer));
    EXPECT_EQ(server.received().size(), 1u);
    EXPECT_EQ(count(client->out(), "relay: peer ended"), 0u) << client->out();
}

}  // namespace
}  // namespace quarnel::testing
