// The Discord IPC client: framing, where it looks for the socket, and its
// exchanges with the stand-in Discord, faults included.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "net/discord_ipc.h"
#include "support/discord_standin.h"
#include "support/process.h"

namespace quarnel::discord_ipc {
namespace {

using namespace std::chrono_literals;
using testing::DiscordStandin;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
            static_cast<char>(v >> 24)};
}

std::string raw_frame(std::uint32_t op, std::uint32_t length, const std::string& payload) {
    return le32(op) + le32(length) + payload;
}

TEST(DiscordIpcFrames, EncodedLittleEndian) {
    EXPECT_EQ(encode_frame(Op::Frame, "{}"), std::string("\x01\x00\x00\x00\x02\x00\x00\x00{}", 10));
    std::string big(0x0102, 'x');
    EXPECT_EQ(encode_frame(Op::Pong, big).substr(0, 8), std::string("\x04\x00\x00\x00\x02\x01\x00\x00", 8));
}

// Each stream is fed one byte at a time and in reads as large as the reader
// asks for; both give the same frames and stop at the same error.
TEST(DiscordIpcFrames, ReaderTable) {
    std::string at_limit(kMaxPayload, ' ');
    struct Case {
        const char* name;
        std::string stream;
        std::vector<Frame> frames;
        std::string error;     // empty: the stream ends between frames
        std::size_t left = 0;  // bytes of a frame still missing at the end
    } cases[] = {
        {"two frames", raw_frame(1, 2, "{}") + raw_frame(3, 5, "hello"), {{1, "{}"}, {3, "hello"}}, "", 8},
        {"empty payload", raw_frame(4, 0, ""), {{4, ""}}, "", 8},
        {"payload at the limit", raw_frame(1, kMaxPayload, at_limit), {{1, at_limit}}, "", 8},
        {"over the limit",
         raw_frame(1, 2, "{}") + raw_frame(1, kMaxPayload + 1, "{"),
         {{1, "{}"}},
         "frame of 65537 bytes is over the 65536-byte limit",
         0},
        {"huge length", raw_frame(1, 0xffffffff, ""), {}, "frame of 4294967295 bytes is over the 65536-byte limit", 0},
        {"cut in the header", raw_frame(1, 2, "{}").substr(0, 5), {}, "", 3},
        {"cut in the payload", raw_frame(2, 10, "abc"), {}, "", 7},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {true, false}) {
            FrameReader r;
            std::vector<Frame> got;
            std::string error;
            std::size_t at = 0;
            for (;;) {
                auto f = r.next();
                if (!f) {
                    error = f.error();
                    break;
                }
                if (*f) {
                    got.push_back(**f);
                    continue;
                }
                if (at == c.stream.size()) break;
                // Never more than the current frame needs.
                std::size_t n = std::min(bytewise ? std::size_t(1) : r.missing(), c.stream.size() - at);
                ASSERT_GT(r.missing(), 0u) << c.name;
                ASSERT_LE(r.missing(), kHeaderSize + kMaxPayload) << c.name;
                r.feed(std::string_view(c.stream).substr(at, n));
                at += n;
            }
            EXPECT_EQ(got, c.frames) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
            if (c.error.empty()) {
                EXPECT_EQ(r.missing(), c.left) << c.name;
            } else {
                EXPECT_FALSE(r.next()) << c.name;  // a failed reader stays failed
            }
        }
    }
}

TEST(DiscordIpcSockets, RootsComeFromTheEnvironmentInOrder) {
    struct Case {
        std::optional<std::string> xdg, tmpdir, tmp, temp;
        std::vector<fs::path> roots;
    } cases[] = {
        {"/run/user/1000",
         "/var/t1",
         "/var/t2",
         "/var/t3",
         {"/run/user/1000", "/var/t1", "/var/t2", "/var/t3", "/tmp"}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"/tmp"}},
        {"", "/tmp", std::nullopt, "/var/t3", {"/tmp", "/var/t3"}},
        {"/run/user/0", std::nullopt, "/run/user/0", std::nullopt, {"/run/user/0", "/tmp"}},
    };
    for (const auto& c : cases) {
        ScopedEnv a("XDG_RUNTIME_DIR", c.xdg), b("TMPDIR", c.tmpdir), d("TMP", c.tmp), e("TEMP", c.temp);
        EXPECT_EQ(default_roots(), c.roots);
    }
}

TEST(DiscordIpcSockets, EachRootWithTheSandboxFoldersAndTenNames) {
    auto paths = socket_paths({"/run/user/7", "/tmp"});
    ASSERT_EQ(paths.size(), 60u);
    EXPECT_EQ(paths[0], "/run/user/7/discord-ipc-0");
    EXPECT_EQ(paths[9], "/run/user/7/discord-ipc-9");
    EXPECT_EQ(paths[10], "/run/user/7/app/com.discordapp.Discord/discord-ipc-0");
    EXPECT_EQ(paths[20], "/run/user/7/snap.discord/discord-ipc-0");
    EXPECT_EQ(paths[29], "/run/user/7/snap.discord/discord-ipc-9");
    EXPECT_EQ(paths[30], "/tmp/discord-ipc-0");
    EXPECT_EQ(paths[59], "/tmp/snap.discord/discord-ipc-9");
}

// A socket file that nobody listens on any more (Discord crashed).
void stale_socket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

Options options_for(std::vector<fs::path> roots) {
    Options o;
    o.roots = std::move(roots);
    o.connect_timeout = 1000ms;
    o.exchange_timeout = 1000ms;
    return o;
}

TEST(DiscordIpcClient, TheFirstSocketThatAcceptsWins) {
    TempDir a, b;
    stale_socket(a.path() / "discord-ipc-0");
    fs::create_directories(a.path() / "snap.discord");
    DiscordStandin flatpak_later(a.path() / "snap.discord" / "discord-ipc-2");
    DiscordStandin other_root(b.path() / "discord-ipc-0");
    fs::create_directories(a.path() / "app/com.discordapp.Discord");
    DiscordStandin flatpak(a.path() / "app/com.discordapp.Discord" / "discord-ipc-4");

    Client client("123456789012345678", options_for({a.path(), b.path()}));
    ASSERT_TRUE(client.connect()) << "no connection";
    EXPECT_EQ(client.socket_path(), a.path() / "app/com.discordapp.Discord" / "discord-ipc-4");
    ASSERT_TRUE(flatpak.wait_handshakes(1));
    EXPECT_EQ(flatpak.handshakes()[0].dump(), R"({"client_id":"123456789012345678","v":1})");
    EXPECT_EQ(flatpak_later.accepted() + other_root.accepted(), 0);
}

TEST(DiscordIpcClient, NothingListening) {
    TempDir a;
    stale_socket(a.path() / "discord-ipc-0");
    Client client("123456789012345678", options_for({a.path(), a.path() / "missing"}));
    auto r = client.connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no Discord IPC socket accepts a connection");
    EXPECT_FALSE(client.connected());
}

// A socket that another user's process listens on (for example one planted
// in the shared /tmp) is passed over.
TEST(DiscordIpcClient, ASocketOfAnotherUserIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    fs::path planted = dir.path() / "discord-ipc-0";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, planted.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) (void)!::write(c, "\x01\x00\x00\x00\x02\x00\x00\x00{}", 10);
        }
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    DiscordStandin ours(dir.path() / "discord-ipc-1");
    Client client("123456789012345678", options_for({dir.path()}));
    auto r = client.connect();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(client.socket_path(), dir.path() / "discord-ipc-1");
}

TEST(DiscordIpcClient, HandshakeFaults) {
    struct Case {
        const char* name;
        DiscordStandin::Faults faults;
        std::vector<std::string> errors;  // one of them
    } cases[] = {
        // The hello may or may not be written before the stand-in's close.
        {"refused",
         {.refuse = true},
         {"handshake: connection closed by Discord", "handshake: Broken pipe", "handshake: Connection reset by peer"}},
        {"rejected id", {.reject_handshake = true}, {"handshake: closed by Discord: Invalid Client ID"}},
        {"slow", {.delay = 3000ms}, {"handshake: timed out"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DiscordStandin discord(dir.path() / "discord-ipc-0");
        discord.set_faults(c.faults);
        Client client("123456789012345678", options_for({dir.path()}));
        auto started = std::chrono::steady_clock::now();
        auto r = client.connect();
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), r.error()), c.errors.end())
            << c.name << ": " << r.error();
        EXPECT_FALSE(client.connected()) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << c.name;
    }
}

TEST(DiscordIpcClient, ExchangesAndTheirFaults) {
    nlohmann::json command = {{"cmd", "SET_ACTIVITY"}, {"args", {{"activity", nullptr}, {"pid", 1}}}, {"nonce", "n"}};
    struct Case {
        const char* name;
        DiscordStandin::Faults faults;
        std::string error;  // empty: the answer arrives
    } cases[] = {
        {"plain", {}, ""},
        {"ping first", {.ping_first = true}, ""},
        {"slow but in time", {.delay = 100ms}, ""},
        {"too slow", {.delay = 3000ms}, "timed out"},
        {"closed mid-exchange", {.close_on_activity = true}, "connection closed by Discord"},
        {"oversized answer", {.oversized = true}, "frame of 65537 bytes is over the 65536-byte limit"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DiscordStandin discord(dir.path() / "discord-ipc-0");
        Client client("123456789012345678", options_for({dir.path()}));
        ASSERT_TRUE(client.connect()) << c.name;
        discord.set_faults(c.faults);
        ASSERT_TRUE(client.send(Op::Frame, command)) << c.name;
        auto started = std::chrono::steady_clock::now();
        auto r = client.receive();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << c.name;
        ASSERT_TRUE(discord.wait_messages(1)) << c.name;
        EXPECT_EQ(discord.messages()[0], command) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ((*r)["nonce"], "n") << c.name;
            EXPECT_EQ((*r)["cmd"], "SET_ACTIVITY") << c.name;
            EXPECT_TRUE(client.connected()) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_FALSE(client.connected()) << c.name;
        }
        if (c.faults.ping_first) {
            EXPECT_TRUE(testing::wait_until([&] { return discord.pongs() == 1; })) << c.name;
        } else {
            EXPECT_EQ(discord.pongs(), 0) << c.name;
        }
    }
}

TEST(DiscordIpcClient, AWriteAfterDiscordQuitFails) {
    TempDir dir;
    DiscordStandin discord(dir.path() / "discord-ipc-0");
    Client client("123456789012345678", options_for({dir.path()}));
    ASSERT_TRUE(client.connect());
    discord.stop();
    auto w = client.send(Op::Frame, nlohmann::json::object());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Broken pipe");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.receive().error(), "not connected");
}

}  // namespace
}  // namespace quarnel::discord_ipc
