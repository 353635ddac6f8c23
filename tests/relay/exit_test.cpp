#include "relay/exit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "relay/budget.h"

namespace quarnel::relay::agent {
namespace {

using namespace std::chrono_literals;

// The budget's clock, moved by the tests.
Budget::Clock::time_point fake_now{};
Budget::Clock::time_point now_for_test() { return fake_now; }

TEST(Budget, AWindowHoldsExactlyTheLimitAndRefusedTakesStillCount) {
    fake_now = Budget::Clock::time_point{} + 100s;
    Budget b(&now_for_test);
    EXPECT_TRUE(b.take(100000));
    EXPECT_TRUE(b.take(100000));
    EXPECT_TRUE(b.take(50000));  // exactly 250000
    EXPECT_FALSE(b.take(1));
    fake_now += 999ms;
    EXPECT_FALSE(b.take(0));  // the window is over the limit for good
    EXPECT_FALSE(b.take(1));
    // A second after the window began: a new one starts with this take.
    fake_now += 1ms;
    EXPECT_TRUE(b.take(1));
    EXPECT_TRUE(b.take(249999));
    EXPECT_FALSE(b.take(1));
}

TEST(Budget, WindowsBeginAtTheFirstTakeAfterASecondNotOnAGrid) {
    fake_now = Budget::Clock::time_point{} + 100s;
    Budget b(&now_for_test);
    fake_now += 1500ms;  // the first window began at creation
    EXPECT_TRUE(b.take(250000));
    fake_now += 900ms;  // 2.4 s after creation, 0.9 s into this window
    EXPECT_FALSE(b.take(1));
    fake_now += 100ms;
    EXPECT_TRUE(b.take(250000));
    // One take over the limit is refused even in a fresh window.
    fake_now += 5s;
    EXPECT_FALSE(b.take(250001));
    fake_now += 1s;
    EXPECT_TRUE(b.take(250000));
}

TEST(Budget, ConcurrentTakesAddUpExactly) {
    fake_now = Budget::Clock::time_point{} + 100s;  // one window throughout
    Budget b(&now_for_test);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (b.take(100)) ++passed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 2500);
}

TEST(ReleaseTarget, CountsGoDownAndGoAway) {
    Targets t = {{"203.0.113.7:27015", 2}, {"198.51.100.1:27016", 1}, {"198.51.100.2:1", 0}};
    release_target(t, "203.0.113.7:27015");
    EXPECT_EQ(t.at("203.0.113.7:27015"), 1u);
    release_target(t, "198.51.100.1:27016");
    EXPECT_FALSE(t.contains("198.51.100.1:27016"));
    release_target(t, "198.51.100.2:1");
    EXPECT_FALSE(t.contains("198.51.100.2:1"));
    release_target(t, "192.0.2.1:27015");
    EXPECT_EQ(t, (Targets{{"203.0.113.7:27015", 1}}));
    release_target(t, "203.0.113.7:27015");
    EXPECT_TRUE(t.empty());
}

TEST(ExitReport, KeysInOrderAndTheExitsCounts) {
    Exit idle;
    idle.grant = "g-1";
    EXPECT_EQ(exit_report(idle, "closed", "idle"),
              R"({"bytes_down":0,"bytes_up":0,"grant":"g-1","reason":"idle","state":"closed","t":"relay_session"})");
    Exit busy;
    busy.grant = "g\"2";
    busy.bytes_up = 18446744073709551615ull;
    busy.bytes_down = 4096;
    EXPECT_EQ(
        exit_report(busy, "failed", "server_silent"),
        R"({"bytes_down":4096,"bytes_up":18446744073709551615,"grant":"g\"2","reason":"server_silent","state":"failed","t":"relay_session"})");
}

TEST(UnixMs, MillisecondsSince1970AndZeroBefore) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_ms(system_clock::time_point{}), 0u);
    EXPECT_EQ(unix_ms(system_clock::time_point{} + 1234567ms), 1234567u);
    EXPECT_EQ(unix_ms(system_clock::time_point{} - 5ms), 0u);
    auto now = unix_ms();
    EXPECT_GT(now, 1700000000000u);  // after November 2023
}

// A UDP server on loopback that the tests drive by hand.
class UdpServer {
public:
    UdpServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpServer() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Waits for one datagram and answers it with `reply`; the size received.
    ssize_t answer(const std::vector<std::uint8_t>& reply) {
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        return n;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

struct Loop {
    GMainContext* ctx = g_main_context_new();
    ~Loop() { g_main_context_unref(ctx); }
    template <typename C>
    bool run_until(C&& done, std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(ctx, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST(UdpReader, DatagramsArriveCutToTheBufferAndEmptyOnesToo) {
    UdpServer server;
    auto sock = UdpSocket::open("127.0.0.1", server.port());
    ASSERT_TRUE(sock) << sock.error();
    Loop loop;
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::string> errors;
    UdpReader reader(
        *sock, loop.ctx,
        [&](std::vector<std::uint8_t> d) {
            got.push_back(std::move(d));
            return true;
        },
        [&](std::string e) { errors.push_back(e); });

    std::vector<std::uint8_t> big(20000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
    std::vector<std::uint8_t> hello = {'h', 'i'};
    for (const auto& reply : {big, std::vector<std::uint8_t>{}, hello}) {
        ASSERT_TRUE((*sock)->send(hello));
        ASSERT_EQ(server.answer(reply), 2);
    }
    ASSERT_TRUE(loop.run_until([&] { return got.size() == 3; }));
    EXPECT_EQ(got[0], std::vector<std::uint8_t>(big.begin(), big.begin() + 16384));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], hello);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(reader.running());
}

TEST(UdpReader, AReceiveErrorIsReportedOnceAndEndsTheReader) {
    int port;
    {
        UdpServer gone;
        port = gone.port();
    }
    auto sock = UdpSocket::open("127.0.0.1", port);
    ASSERT_TRUE(sock) << sock.error();
    Loop loop;
    std::vector<std::string> errors;
    UdpReader reader(
        *sock, loop.ctx, [&](std::vector<std::uint8_t>) { return true; }, [&](std::string e) { errors.push_back(e); });
    std::vector<std::uint8_t> d = {1, 2, 3};
    (*sock)->send(d);  // the port is closed: the answer is an ICMP error
    ASSERT_TRUE(loop.run_until([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::string>{"udp: Connection refused"});
    EXPECT_FALSE(reader.running());
    (*sock)->send(d);
    loop.run_until([] { return false; }, 100ms);
    EXPECT_EQ(errors.size(), 1u);
}

TEST(UdpReader, APeerThatIsGoneEndsTheReaderAndItMayBeDestroyedInItsHandler) {
    UdpServer server;
    auto sock = UdpSocket::open("127.0.0.1", server.port());
    ASSERT_TRUE(sock);
    Loop loop;
    int calls = 0;
    std::unique_ptr<UdpReader> reader;
    reader = std::make_unique<UdpReader>(
        *sock, loop.ctx,
        [&](std::vector<std::uint8_t>) {
            ++calls;
            reader.reset();
            return true;
        },
        [](std::string) {});
    std::vector<std::uint8_t> d = {1};
    for (int i = 0; i < 3; ++i) {
        (*sock)->send(d);
        server.answer(d);
    }
    ASSERT_TRUE(loop.run_until([&] { return calls > 0; }));
    loop.run_until([] { return false; }, 100ms);
    EXPECT_EQ(calls, 1);
}

TEST(UdpSocket, OpeningNamesTheFailingStep) {
    // The broadcast address without SO_BROADCAST: the connect step is
    // refused (nothing is sent).
    auto r = UdpSocket::open("255.255.255.255", 27015);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("connect: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace quarnel::relay::agent
