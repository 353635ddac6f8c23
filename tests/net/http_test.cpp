// The HTTP client against loopback stand-ins: the request as it goes out,
// the body streamed within its limit, redirects, time-outs, cancellation,
// TLS with a test certificate and the failures told apart.
#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/http_standin.h"
#include "support/process.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::HttpStandin;

std::unique_ptr<http::Client> client(http::Options options = {}) {
    auto c = http::Client::create(options);
    if (!c) ADD_FAILURE() << c.error().message;
    return c ? std::move(*c) : nullptr;
}

http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

HttpStandin::Handler answer(std::string bytes) {
    return [bytes](const HttpStandin::Request&, HttpStandin::Conn& c) { c.write(bytes); };
}

TEST(Http, RequestAndResponseAsTheyCrossTheWire) {
    HttpStandin site(answer(http_response(201, "Made It", "hello", {{"X-One", "1"}, {"x-two", "2"}})));
    http::Request r;
    r.method = "POST";
    r.url = site.url("/api/things?q=1");
    r.headers = {{"X-Custom", "z"},
                 {"Content-Type", "application/json"},
                 {"Content-Length", ""},
                 {"Accept", "text/plain"},
                 {"Connection", "close"}};
    r.body = "{\"a\":1}";
    auto resp = client()->send(r);
    ASSERT_TRUE(resp) << resp.error().message;

    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head, "POST /api/things?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
                                "\r\nContent-Type: application/json\r\nContent-Length: 7\r\nAccept: text/plain\r\n"
                                "Connection: close\r\nX-Custom: z\r\n\r\n");
    EXPECT_EQ(reqs[0].body, r.body);

    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->reason, "Made It");
    EXPECT_EQ(resp->content_length, 5u);
    EXPECT_EQ(resp->header("x-one"), "1");
    EXPECT_EQ(resp->header("X-Two"), "2");
    EXPECT_EQ(resp->header("X-Three"), std::nullopt);
    EXPECT_EQ(resp->url, r.url);
}

TEST(Http, ContentLengthFollowsTheListedHeadersWhenNotListed) {
    HttpStandin site(answer(http_response(204, "No Content")));
    http::Request r;
    r.method = "POST";
    r.url = site.url("/p");
    r.headers = {{"User-Agent", "probe"}};
    r.body = "xyz";
    ASSERT_TRUE(client()->send(r));
    EXPECT_EQ(site.requests().at(0).head,
              "POST /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
                  "\r\nUser-Agent: probe\r\nContent-Length: 3\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST(Http, BodyStreamsToTheSinkWithinItsLimit) {
    std::string body(300000, 'b');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    struct Case {
        std::string name;
        std::string head;  // what comes before the body
        std::uint64_t limit;
        bool ok;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"with_length", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", 300000, true, 300000},
        {"until_close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 300000, true, std::nullopt},
        {"announced_too_long", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", 299999, false, 300000},
        {"too_long_without_length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 299999, false, std::nullopt},
    };
    for (const auto& c : cases) {
        HttpStandin site(answer(c.head + body));
        std::string got;
        std::size_t pieces = 0;
        std::optional<std::uint64_t> seen_length;
        http::Receive rx;
        rx.limit = c.limit;
        rx.head = [&](const http::Response& r) -> std::expected<void, std::string> {
            seen_length = r.content_length;
            return {};
        };
        rx.chunk = [&](std::string_view piece) -> std::expected<void, std::string> {
            got.append(piece);
            ++pieces;
            return {};
        };
        auto resp = client()->send(get(site.url("/big")), rx);
        EXPECT_EQ(seen_length, c.length) << c.name;
        if (c.ok) {
            ASSERT_TRUE(resp) << c.name << ": " << resp.error().message;
            EXPECT_TRUE(got == body) << c.name << " got " << got.size() << " bytes";
            EXPECT_GT(pieces, 1u) << c.name;  // streamed, not collected first
        } else {
            ASSERT_FALSE(resp) << c.name;
            EXPECT_EQ(resp.error().kind, http::ErrorKind::TooLarge) << c.name;
            EXPECT_EQ(resp.error().message, "the body is larger than 299999 bytes") << c.name;
            EXPECT_LE(got.size(), c.limit) << c.name;
        }
    }
}

TEST(Http, CallbacksThatRefuseEndTheExchange) {
    HttpStandin site(answer(http_response(200, "OK", std::string(200000, 'x'))));
    {
        bool chunk_called = false;
        http::Receive rx;
        rx.head = [](const http::Response&) -> std::expected<void, std::string> {
            return std::unexpected(std::string("not this one"));
        };
        rx.chunk = [&](std::string_view) -> std::expected<void, std::string> {
            chunk_called = true;
            return {};
        };
        auto resp = client()->send(get(site.url("/")), rx);
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind, http::ErrorKind::Refused);
        EXPECT_EQ(resp.error().message, "not this one");
        EXPECT_FALSE(chunk_called);
    }
    {
        int calls = 0;
        http::Receive rx;
        rx.chunk = [&](std::string_view) -> std::expected<void, std::string> {
            ++calls;
            return std::unexpected(std::string("disk full"));
        };
        auto resp = client()->send(get(site.url("/")), rx);
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind, http::ErrorKind::Refused);
        EXPECT_EQ(resp.error().message, "disk full");
        EXPECT_EQ(calls, 1);
    }
}

TEST(Http, WithoutAChunkCallbackTheBodyIsLeftUnread) {
    HttpStandin slow([](const HttpStandin::Request&, HttpStandin::Conn& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nthe start");
        c.pause(20s);
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = client()->send(get(slow.url()));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Http, RedirectsAreFollowedOnlyWhenAsked) {
    HttpStandin target(answer(http_response(200, "OK", "landed")));
    HttpStandin first(answer(http_response(302, "Found", "", {{"Location", target.url("/there")}})));
    auto c = client();

    auto stay = c->fetch(get(first.url("/here")), 1024);
    ASSERT_TRUE(stay) << stay.error().message;
    EXPECT_EQ(stay->response.status, 302);
    EXPECT_EQ(stay->response.header("Location"), target.url("/there"));
    EXPECT_TRUE(target.requests().empty());

    auto r = get(first.url("/here"));
    r.follow_redirects = true;
    r.headers = {{"Accept", "*/*"}};
    auto go = c->fetch(r, 1024);
    ASSERT_TRUE(go) << go.error().message;
    EXPECT_EQ(go->response.status, 200);
    EXPECT_EQ(go->body, "landed");
    EXPECT_EQ(go->response.url, target.url("/there"));
    auto reqs = target.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The Host header names the server that was redirected to.
    EXPECT_EQ(reqs[0].head, "GET /there HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port()) +
                                "\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST(Http, FailuresAreToldApart) {
    HttpStandin garbage(answer("garbage\r\n"));
    HttpStandin hangup(answer(""));
    HttpStandin bad_status(answer("HTTP/1.1 abc\r\n\r\n"));
    HttpStandin silent([](const HttpStandin::Request&, HttpStandin::Conn& c) { c.pause(20s); });
    HttpStandin cut(answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part"));
    struct Case {
        std::string name, url;
        http::ErrorKind kind;
        std::string message;  // empty: any
        bool read_body = false;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", http::ErrorKind::Connect,
         "Could not connect to 127.0.0.1: Connection refused"},
        {"garbage", garbage.url(), http::ErrorKind::BadResponse, "Could not parse HTTP response"},
        {"hangup", hangup.url(), http::ErrorKind::BadResponse, "Connection terminated unexpectedly"},
        {"bad_status", bad_status.url(), http::ErrorKind::BadResponse, "Could not parse HTTP response"},
        {"silent", silent.url(), http::ErrorKind::Timeout, "Socket I/O timed out"},
        {"cut_body", cut.url(), http::ErrorKind::Io, "Connection terminated unexpectedly", true},
        {"other_scheme", "ftp://127.0.0.1/", http::ErrorKind::BadRequest, "URL scheme not supported: ftp"},
        {"no_host", "http:///path", http::ErrorKind::BadRequest, ""},
        {"unparsable", "::not a url", http::ErrorKind::BadRequest, ""},
    };
    http::Options options;
    options.io_timeout = 1s;
    auto c = client(options);
    for (const auto& k : cases) {
        auto start = std::chrono::steady_clock::now();
        std::optional<http::Error> error;
        if (k.read_body) {
            if (auto r = c->fetch(get(k.url), 1024); !r) error = r.error();
        } else {
            if (auto r = c->send(get(k.url)); !r) error = r.error();
        }
        ASSERT_TRUE(error) << k.name;
        EXPECT_EQ(error->kind, k.kind) << k.name << ": " << error->message;
        if (!k.message.empty()) {
            EXPECT_EQ(error->message, k.message) << k.name;
        }
        EXPECT_FALSE(error->message.empty()) << k.name;
        // Promptly: before the default connect time-out of 10 s (a sanitizer
        // build on a loaded machine is several times slower than a plain one).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << k.name;
    }
}

TEST(Http, ConnectTimeoutCoversTheTlsHandshake) {
    // A plain server that never answers the TLS greeting: the connection
    // stands, the handshake never ends.
    HttpStandin mute([](const HttpStandin::Request&, HttpStandin::Conn&) {});
    http::Options options;
    options.connect_timeout = 1s;
    options.io_timeout = 30s;
    std::string url = "https://127.0.0.1:" + std::to_string(mute.port()) + "/";
    auto start = std::chrono::steady_clock::now();
    auto resp = client(options)->send(get(url));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::ErrorKind::Timeout) << resp.error().message;
    EXPECT_EQ(resp.error().message, "could not connect within 1 s");
    EXPECT_GE(took, 900ms);
    // Far below the 30 s I/O time-out that would end the call without the
    // connect time-out; a sanitizer build on a loaded machine has taken 5 s.
    EXPECT_LT(took, 15s);
}

TEST(Http, CancelEndsTheCallFromAnotherThread) {
    HttpStandin slow([](const HttpStandin::Request&, HttpStandin::Conn& c) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome");
        c.pause(20s);
    });
    auto c = client();
    http::Cancel cancel;
    std::atomic<bool> started{false};
    // Cancels once the body has begun, while the call waits for more.
    std::thread canceller([&] {
        testing::wait_until([&] { return started.load(); });
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    http::Receive rx;
    rx.cancel = &cancel;
    std::string got;
    rx.chunk = [&](std::string_view p) -> std::expected<void, std::string> {
        got.append(p);
        started = true;
        return {};
    };
    auto start = std::chrono::steady_clock::now();
    auto resp = c->send(get(slow.url()), rx);
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::ErrorKind::Cancelled);
    EXPECT_EQ(resp.error().message, "cancelled");
    EXPECT_EQ(got, "some");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // A cancelled token ends the next call at once; the client still works
    // with a fresh one.
    auto again = c->send(get(slow.url()), rx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, http::ErrorKind::Cancelled);
    HttpStandin ok(answer(http_response(200, "OK")));
    EXPECT_TRUE(c->send(get(ok.url())));
}

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        pem_ = testing::make_test_certificate(tmp_.path());
        if (!pem_) GTEST_SKIP() << "openssl is not available";
    }
    testing::TempDir tmp_{"http-tls"};
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> pem_;
};

TEST_F(HttpTls, TrustedCertificateOnlyWhenGiven) {
    HttpStandin site(answer(http_response(200, "OK", "secret")), {.tls = *pem_});
    http::Options trusting;
    trusting.trust_file = pem_->first;
    auto ok = client(trusting)->fetch(get(site.url("/")), 100);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "secret");

    auto refused = client()->send(get(site.url("/")));  // the system's roots
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls) << refused.error().message;
    EXPECT_EQ(site.requests().size(), 1u);

    http::Options missing;
    missing.trust_file = tmp_.path() / "none.pem";
    auto bad = http::Client::create(missing);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, http::ErrorKind::Tls);
    EXPECT_TRUE(bad.error().message.starts_with("could not load the trusted certificates: ")) << bad.error().message;
}

TEST(Http, UserAgentOfTheOptions) {
    HttpStandin site(answer(http_response(200, "OK")));
    http::Options options;
    options.user_agent = "Quarnel-test/1";
    ASSERT_TRUE(client(options)->send(get(site.url())));
    ASSERT_TRUE(client()->send(get(site.url())));
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("User-Agent"), "Quarnel-test/1");
    EXPECT_EQ(reqs[1].header("User-Agent"), std::nullopt);
}

// Proxies come from the environment, as everywhere else on the desktop.
TEST(Http, ProxyFromTheEnvironment) {
    HttpStandin proxy(answer(http_response(200, "OK", "via proxy")));
    testing::ScopedEnv http_proxy("http_proxy", proxy.url(""));
    testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
    int target = testing::closed_port();
    std::string url = "http://127.0.0.1:" + std::to_string(target) + "/x";
    auto r = client()->fetch(get(url), 100);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "via proxy");
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, url);
}

}  // namespace
}  // namespace quarnel
