// The blocking WebSocket client against the loopback stand-in: handshake
// headers, texts both ways, close codes, redirects, TLS verification, the
// proxy bypass and the keep-alive that ends a silent connection.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <thread>

#include "net/websocket.h"
#include "support/central_standin.h"
#include "support/process.h"

namespace quarnel {
namespace {

using testing::Act;
using testing::CentralStandin;
using Kind = CentralStandin::Event::Kind;
using namespace std::chrono_literals;

std::string ws_url(const CentralStandin& c, const std::string& path = "/api/social/ws") {
    return "ws://127.0.0.1:" + std::to_string(c.port()) + path;
}

ws::Options quiet() {
    ws::Options o;
    o.keepalive = std::chrono::seconds(0);
    return o;
}

TEST(WebSocket, SendsTheOriginHeaderAndCarriesTextsBothWays) {
    CentralStandin central({.then = Act{Act::Nothing}});
    ws::Options o = quiet();
    o.origin = "https://vexa.example";
    auto client = ws::Client::connect(ws_url(central), o);
    ASSERT_TRUE(client) << client.error();

    auto hello = central.next_of(Kind::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->origin, "https://vexa.example");
    EXPECT_EQ(hello->text, "/api/social/ws");

    ASSERT_TRUE((*client)->send_text(R"({"t":"auth"})"));
    auto got = central.next_of(Kind::Text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, R"({"t":"auth"})");

    central.send("first");
    central.send("second");
    for (const char* want : {"first", "second"}) {
        auto m = (*client)->read();
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->kind, ws::Message::Kind::Text);
        EXPECT_EQ(m->text, want);
    }
}

TEST(WebSocket, ReportsThePeersCloseCodeAndCallsACutConnectionAnError) {
    struct Case {
        Act act;
        bool is_close;
        int code;
    } cases[] = {
        {{Act::Close, 4001}, true, 4001},
        {{Act::Close, 1000}, true, 1000},
        {{Act::Close, std::nullopt}, true, 0},  // a close frame without a code
        {{Act::Drop}, false, 0},
    };
    std::vector<Act> script;
    for (const auto& c : cases) script.push_back(c.act);
    CentralStandin central({.script = script, .then = Act{Act::Nothing}});
    for (const auto& c : cases) {
        auto client = ws::Client::connect(ws_url(central), quiet());
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE((*client)->send_text("auth"));
        auto m = (*client)->read();
        if (c.is_close) {
            ASSERT_TRUE(m) << m.error();
            EXPECT_EQ(m->kind, ws::Message::Kind::Close);
            EXPECT_EQ(m->close_code, c.code);
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), "the connection was closed without a close frame");
        }
        EXPECT_FALSE((*client)->read()) << "a read after the end must fail";
        EXPECT_FALSE((*client)->send_text("late"));
    }
}

TEST(WebSocket, FollowsAtMostThreeRedirects) {
    CentralStandin central({.then = Act{Act::Nothing}});
    std::string base = "http://127.0.0.1:" + std::to_string(central.port());
    central.add_redirect("/hop1", base + "/api/social/ws", 301);
    central.add_redirect("/hop2", "/hop1/x", 307);  // relative
    central.add_redirect("/hop3", base + "/hop2/x", 302);
    central.add_redirect("/hop4", base + "/hop3/x", 308);

    auto three = ws::Client::connect(ws_url(central, "/hop3/x"), quiet());
    ASSERT_TRUE(three) << three.error();
    auto hello = central.next_of(Kind::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text, "/api/social/ws");

    auto four = ws::Client::connect(ws_url(central, "/hop4/x"), quiet());
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error(), "too many redirects (more than 3)");
}

TEST(WebSocket, RefusesAnUntrustedCertificateAndAcceptsATrustedOne) {
    testing::TempDir dir("quarnel-ws-tls");
    auto pem = testing::make_test_certificate(dir.path());
    if (!pem) GTEST_SKIP() << "openssl is needed to make a test certificate";
    CentralStandin central({.cert_file = pem->first, .key_file = pem->second, .then = Act{Act::Nothing}});
    std::string url = "wss://127.0.0.1:" + std::to_string(central.port()) + "/api/social/ws";

    auto untrusted = ws::Client::connect(url, quiet());
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("Unacceptable TLS certificate"), std::string::npos) << untrusted.error();

    GError* e = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(pem->first.c_str(), &e);
    ASSERT_TRUE(db) << e->message;
    ws::Options trusting = quiet();
    trusting.tls_database = db;
    auto trusted = ws::Client::connect(url, trusting);
    ASSERT_TRUE(trusted) << trusted.error();
    ASSERT_TRUE((*trusted)->send_text("over tls"));
    auto got = central.next_of(Kind::Text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "over tls");

    // The token follows the handshake: a redirect must not drop TLS.
    central.add_redirect("/plain", "ws://127.0.0.1:" + std::to_string(central.port()) + "/api/social/ws");
    auto downgraded = ws::Client::connect("wss://127.0.0.1:" + std::to_string(central.port()) + "/plain", trusting);
    ASSERT_FALSE(downgraded);
    EXPECT_NE(downgraded.error().find("refusing a redirect from wss to ws"), std::string::npos) << downgraded.error();
    g_object_unref(db);
}

TEST(WebSocket, ConnectsDirectlyWhateverTheProxySettings) {
    CentralStandin central({.then = Act{Act::Nothing}});
    std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    std::list<testing::ScopedEnv> env;
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        env.emplace_back(v, proxy);
    auto client = ws::Client::connect(ws_url(central), quiet());
    env.clear();
    ASSERT_TRUE(client) << client.error();
}

TEST(WebSocket, ASilentServerEndsTheReadButAnIdleOneDoesNot) {
    CentralStandin central({.then = Act{Act::Nothing}});
    ws::Options o;
    o.keepalive = std::chrono::seconds(1);
    o.pong_timeout = std::chrono::seconds(1);
    auto client = ws::Client::connect(ws_url(central), o);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(central.next_of(Kind::Connected));

    // Quiet for longer than interval plus grace: the pongs keep it alive.
    std::thread later([&] {
        std::this_thread::sleep_for(2200ms);
        central.send("still here");
    });
    auto m = (*client)->read();
    later.join();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->text, "still here");

    central.freeze();
    auto start = std::chrono::steady_clock::now();
    auto silent = (*client)->read();
    auto took = std::chrono::steady_clock::now() - start;
    central.thaw();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "no answer from the server for 2 s (keep-alive)");
    EXPECT_LT(took, 4s);
}

TEST(WebSocket, ChecksTheUrlBeforeConnecting) {
    struct Case {
        const char* url;
        const char* problem;  // null: fine
    } cases[] = {
        {"wss://vexa.example/api/social/ws", nullptr},
        {"ws://127.0.0.1:8080/api/social/ws", nullptr},
        {"wss:///api/social/ws", "URL has no host"},
        {"https://vexa.example/api/social/ws", "URL scheme not supported: https"},
    };
    for (const auto& c : cases) {
        auto r = ws::check_url(c.url);
        if (c.problem) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.problem) << c.url;
        } else {
            EXPECT_TRUE(r) << c.url << ": " << r.error();
        }
    }
    auto refused = ws::Client::connect("ws://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", quiet());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quarnel
