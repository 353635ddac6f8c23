#include "shell/deeplink.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"
#include "platform/app.h"
#include "shell/state.h"
#include "support/app_fixture.h"

namespace quarnel::deeplink {
namespace {

using Target = std::optional<ConnectTarget>;
Target T(std::string server, std::optional<std::string> game = std::nullopt) {
    return ConnectTarget{std::move(server), std::move(game)};
}

TEST(ParseConnectTarget, AcceptedAndRefusedForms) {
    struct Case {
        std::string link;
        Target expected;
    } cases[] = {
        {"VEXA://Connect/192.0.2.10:27015/", T("192.0.2.10:27015")},
        {"quarnel://connect?server=192.0.2.10:+027015&mod=SvenCoop", T("192.0.2.10:27015", "svencoop")},
        {"vexa://connect?ip=bad&server=192.0.2.10:27015", T("192.0.2.10:27015")},
        {"vexa://connect?game=x&mod=cstrike&ip=h:1", T("h:1", "cstrike")},
        {"vexa://connect?IP=h:1&GameDir= CStrike ", T("h:1", "cstrike")},
        {"vexa://connect?connect=h:1&mod=cstrike&mod=svencoop", T("h:1", "cstrike")},
        {"vexa://connect?ip=h:1&ip=g:2", T("h:1")},
        {"  vexa://Game.Example:27015//  ", T("Game.Example:27015")},
        {"quarnel://connect/h:1", T("h:1")},
        {"vexa://connect?mod=cstrike", std::nullopt},
        {"vexa://join?ip=h:1", std::nullopt},
        {"vexa://connect/h:1?x", std::nullopt},
        {"vexa://h:1/x", std::nullopt},
        {"other://connect/h:1", std::nullopt},
        {"vexa:h:1", std::nullopt},
        {"vexa://connect?ip=h%3A1", std::nullopt},
        {"vexa://connect?ip=h:1+", std::nullopt},
        {"vexa://connect?ip", std::nullopt},
        {"vexa://connectx?ip=h:1", std::nullopt},
        {"vexa://connectx?server=1.2.3.4:27015", std::nullopt},
        {"vexa://connectx/1.2.3.4:27015", std::nullopt},
        {"quarnel://CONNECTED/1.2.3.4:27015", std::nullopt},
        {"vexa://connect?server=h:1&", T("h:1")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_connect_target(c.link), c.expected) << c.link;
}

TEST(Validated, PortAndHostRules) {
    std::string h253(253, 'a'), h254(254, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> server;
    } cases[] = {
        {"h:0", std::nullopt},
        {"h:65536", std::nullopt},
        {"h:", std::nullopt},
        {"h:+", std::nullopt},
        {"h:-1", std::nullopt},
        {"h:1 ", "h:1"},
        {"h:+1", "h:1"},
        {"h:00001", "h:1"},
        {"h:65535", "h:65535"},
        {"h:1 2", std::nullopt},
        {"h:++1", std::nullopt},
        {"h", std::nullopt},
        {".a:1", std::nullopt},
        {"a.:1", std::nullopt},
        {"-a:1", std::nullopt},
        {"a-:1", std::nullopt},
        {"a..b:1", std::nullopt},
        {h254 + ":1", std::nullopt},
        {h253 + ":1", h253 + ":1"},
        {"a_b:1", std::nullopt},
        {"a b:1", std::nullopt},
        {":1", std::nullopt},
        {"[::1]:1", std::nullopt},
        {"Host-1.Example:27015/", "Host-1.Example:27015"},
        {"a:b:1", std::nullopt},
        {"h:000000000000000000027015", "h:27015"},
    };
    for (const auto& c : cases) {
        auto v = validated(c.text);
        EXPECT_EQ(v ? std::optional<std::string>(v->server) : std::nullopt, c.server) << c.text;
        if (v) {
            EXPECT_FALSE(v->game_dir);
        }
    }
}

TEST(ConnectTarget, DisplayForm) {
    EXPECT_EQ((ConnectTarget{"192.0.2.10:27015", "svencoop"}).display(), "192.0.2.10:27015 (svencoop)");
    EXPECT_EQ((ConnectTarget{"h:1", std::nullopt}).display(), "h:1");
}

// handle_urls before the launch: the first usable link becomes the pending
// target; the log shows what happened to each text.
using HandleUrls = testing::AppTest;

TEST_F(HandleUrls, FirstUsableLinkWinsAndLaterOnesAreNotRead) {
    handle_urls(*app, {"/usr/bin/quarnel", "https://example.test/x", "plain", "vexa://connect/h:1",
                       "vexa://connect/g:2", "bad://x"});
    auto pending = st().take_pending_connect();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->server, "h:1");
    std::string log = log_text();
    EXPECT_EQ(
        testing::count(log, "[quarnel_lib::deeplink][WARN] ignoring unusable deep link: https://example.test/x\n"), 1u);
    EXPECT_EQ(testing::count(log, "ignoring unusable deep link"), 1u);
    EXPECT_EQ(testing::count(log, "[quarnel_lib::deeplink][INFO] deep link: connect to h:1\n"), 1u);
    EXPECT_EQ(testing::count(log, "g:2"), 0u);
    EXPECT_EQ(testing::count(log, "bad://x"), 0u);
}

TEST_F(HandleUrls, LaterLinksReplaceThePendingTarget) {
    handle_urls(*app, {"vexa://connect/h:1"});
    handle_urls(*app, {"quarnel://connect?ip=g:2&mod=svencoop"});
    auto pending = st().take_pending_connect();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->display(), "g:2 (svencoop)");
    EXPECT_FALSE(st().take_pending_connect());
}

TEST_F(HandleUrls, NewUrlEventNeedsAnArrayOfUrls) {
    for (const char* payload : {"not json", "{}", "\"vexa://connect/h:1\"", "[\"vexa://connect/h:1\", 3]",
                                "[\"vexa://connect/h:1\", \"no url\"]", "[]"}) {
        on_new_url_event(*app, payload);
        EXPECT_FALSE(st().take_pending_connect()) << payload;
    }
    EXPECT_EQ(log_text(), "");
    on_new_url_event(*app, R"(["VEXA://connect/h:1"])");
    auto pending = st().take_pending_connect();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->server, "h:1");
}

}  // namespace
}  // namespace quarnel::deeplink
