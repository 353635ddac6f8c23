// keltrim [listen-addr]: the listener, its warnings, one session at a time,
// and sb_terminate. Clients connect to loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

namespace keltrim_test {
namespace {

// A loopback client of the listener.
class Client {
public:
    // `address` as keltrim logs it: "127.0.0.1:4321" or "[::1]:4321".
    explicit Client(const std::string& address) {
        const size_t colon = address.rfind(':');
        const uint16_t port = uint16_t(std::stoi(address.substr(colon + 1)));
        std::string host = address.substr(0, colon);
        if (host == "0.0.0.0") host = "127.0.0.1";
        if (host.front() == '[') {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(port);
            sa.sin6_addr = in6addr_loopback;
            fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
            if (!host.starts_with("127.")) throw std::logic_error("tests connect to loopback only");
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        }
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        char text[INET6_ADDRSTRLEN] = {};
        if (local.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&local);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            label_ = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            label_ = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
        }
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    const std::string& label() const { return label_; }  // as keltrim sees this client

    void send(std::string_view payload) { send_raw(frame(payload)); }
    void send_raw(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::optional<Bytes> read_frame() {
        Bytes buf;
        uint8_t chunk[4096];
        for (;;) {
            if (const auto head = quarnel::wire::inspect_head(buf); head.head == quarnel::wire::Head::Frame) {
                const auto payload = buf.begin() + long(quarnel::wire::kHeaderSize);
                return Bytes(payload, payload + long(head.length));
            }
            timeval tv{5, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buf.insert(buf.end(), chunk, chunk + n);
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string label_;
};

std::string listening_address(Keltrim& k) {
    auto line = k.wait_for_line("listening on ");
    if (!line) return {};
    return line->substr(line->find("listening on ") + 13);
}

bool has_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

TEST(Tcp, LoopbackWarningAndTerminate) {
    const struct {
        const char* address;
        bool warning;
    } cases[] = {
        {"127.0.0.1:0", false},
        {"127.0.0.1:000000", false},  // leading zeros, as in 127.0.0.1:027420
        {"localhost:0", false},
        {"[::1]:0", false},
        {"0.0.0.0:0", true},
        // Judged on the text as given, not on the bound address: loopback,
        // but spelled without the brackets.
        {"::1:0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        if (std::string_view(c.address).find("::1") != std::string_view::npos && !has_ipv6_loopback()) continue;
        TempDir tmp;
        Keltrim k({c.address}, test_env(tmp));
        const std::string address = listening_address(k);
        ASSERT_FALSE(address.empty());
        EXPECT_NE(address.substr(address.rfind(':') + 1), "0") << "the bound port is shown";
        Client client(address);
        ASSERT_TRUE(client.connected());
        client.send("sb_terminate");
        EXPECT_EQ(k.wait(), 0);
        std::vector<std::string> want = {"[keltrim] listening on " + address};
        if (c.warning) want.push_back("[keltrim] WARNING: listening on a non-loopback address with no authentication");
        for (const std::string& line :
             std::vector<std::string>{"accepted " + client.label(), "session open on tcp " + client.label(),
                                      "<- sb_terminate", "sb_terminate \u2014 exiting"}) {
            want.push_back("[keltrim] " + line);
        }
        EXPECT_EQ(k.lines(), want);
    }
}

TEST(Tcp, DefaultAddress) {
    TempDir tmp;
    Keltrim k({}, test_env(tmp));
    auto line = k.wait_for_line("listening on ", 3s);
    if (!line) {
        k.wait();
        GTEST_SKIP() << "127.0.0.1:27420 is taken here: " << (k.lines().empty() ? "" : k.lines().back());
    }
    EXPECT_EQ(*line, "[keltrim] listening on 127.0.0.1:27420");
    Client client("127.0.0.1:27420");
    ASSERT_TRUE(client.connected());
    client.send("sb_terminate");
    EXPECT_EQ(k.wait(), 0);
    ASSERT_GE(k.lines().size(), 2u);
    EXPECT_EQ(k.lines()[1], "[keltrim] accepted " + client.label());  // no warning line between
}

TEST(Tcp, SessionsOneAtATimeEachWithoutAChild) {
    TempDir tmp;
    Keltrim k({"127.0.0.1:0"}, test_env(tmp));
    const std::string address = listening_address(k);
    ASSERT_FALSE(address.empty());

    Client first(address);
    first.send("sb_gamedir cstrike");
    first.send("sb_connect 1.2.3.4:27015 1 1 5");
    auto reply = first.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, connect_reply(5, 27015));
    // The second client waits in the listen queue until the first one is done.
    Client second(address);
    ASSERT_TRUE(second.connected());
    first.close();
    ASSERT_TRUE(k.wait_for_line("accepted " + second.label()));
    second.send("sb_connect 1.2.3.4:27015 1 1 5");
    second.send_raw(Bytes{'K', 'T', 'R', 'X', 0, 0});
    ASSERT_TRUE(k.wait_for_line("session error: invalid frame magic"));
    Client third(address);
    third.send("sb_terminate");
    EXPECT_EQ(k.wait(), 0);

    std::vector<std::string> want = {"listening on " + address, "accepted " + first.label(),
                                     "session open on tcp " + first.label(), "<- sb_gamedir",
                                     "activating gamedir \"cstrike\" (appid 10)"};
    std::vector<std::string> lines = k.lines(tmp.path());
    for (auto& w : want) w = "[keltrim] " + w;
    for (const auto& l : child_start_lines(10)) want.push_back(l);
    for (const std::string& l : std::vector<std::string>{
             "<- sb_connect", "child: initiate_game_connection 1.2.3.4:27015 sid=1 secure=true",
             "child: ticket 234 bytes", "-> ticket 234 bytes for challenge 5", "peer closed the connection",
             "cleaning up dangling ticket for 1.2.3.4:27015", "child: terminate_game_connection 1.2.3.4:27015",
             "session ended, awaiting next connection", "child for appid 10 reaped", "accepted " + second.label(),
             "session open on tcp " + second.label(), "<- sb_connect", "command error: session not active",
             "session error: invalid frame magic", "accepted " + third.label(), "session open on tcp " + third.label(),
             "<- sb_terminate", "sb_terminate \u2014 exiting"}) {
        want.push_back("[keltrim] " + l);
    }
    EXPECT_EQ(lines, want);
}

TEST(Tcp, BindFailuresAreFatal) {
    // A port that is taken: hold a listener on it.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    const std::pair<std::string, std::string> cases[] = {
        {"--verbose", "create socket error, invalid socket address"},
        {"127.0.0.1:70000", "create socket error, invalid port value"},
        {"127.0.0.1:0065536", "create socket error, invalid port value"},
        {"127.0.0.1:", "create socket error, invalid port value"},
        {"127.0.0.1:+1", "create socket error, invalid port value"},
        // The resolver's error; a bracketed address is never looked up by name.
        {"[zz]:1", "create socket error, failed to lookup address information: Name or service not known"},
        {taken, "create socket error, Address already in use (os error 98)"},
    };
    for (const auto& [arg, error] : cases) {
        SCOPED_TRACE(arg);
        TempDir tmp;
        Keltrim k({arg}, test_env(tmp));
        EXPECT_EQ(k.wait(), 1);
        EXPECT_EQ(k.lines(), std::vector<std::string>{"[keltrim] fatal: " + error});
    }
    close(holder);
}

}  // namespace
}  // namespace keltrim_test
