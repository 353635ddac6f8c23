// The sidecar handle: frames, locating the program, starting it, writing
// requests, selecting the game directory, and ending it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "steam/ktrm.h"
#include "steam/link_harness.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

std::string frame(std::string_view payload) { return wire::encode_frame<std::string>(payload); }
std::string header(std::size_t len) { return frame(std::string(len, 'x')).substr(0, 6); }

TEST(Frames, AreJudgedAsSoonAsTheirHeaderIsThere) {
    EXPECT_EQ(frame("ab"), std::string("KTRM\x02\x00"
                                       "ab",
                                       8));
    EXPECT_EQ(header(4096), std::string("KTRM\x00\x10", 6));

    struct Case {
        std::string bytes;
        std::vector<std::string> payloads;
        std::optional<std::string> error;
    } cases[] = {
        {frame(""), {""}, {}},
        {frame(std::string(4096, 'p')), {std::string(4096, 'p')}, {}},
        {frame("one") + frame("two"), {"one", "two"}, {}},
        {frame("whole") + frame("partial").substr(0, 8), {"whole"}, {}},
        {std::string("KTRX\x00\x00", 6), {}, "invalid frame magic"},
        {header(4097), {}, "frame too large"},
        {frame("ok") + std::string("XXXX\x01\x00", 6), {"ok"}, "invalid frame magic"},
    };
    for (const auto& c : cases) {
        // Fed whole and one byte at a time, the result is the same.
        for (bool bytewise : {false, true}) {
            ktrm::Deframer d;
            std::vector<std::string> got;
            std::optional<std::string> error;
            auto drain = [&] {
                for (;;) {
                    auto n = d.next();
                    if (!n) {
                        error = std::string(wire::error_text(n.error()));
                        return;
                    }
                    if (!*n) return;
                    got.push_back(**n);
                }
            };
            if (bytewise) {
                for (char b : c.bytes) {
                    if (error) break;
                    d.feed(std::string_view(&b, 1));
                    drain();
                }
            } else {
                d.feed(c.bytes);
                drain();
            }
            EXPECT_EQ(got, c.payloads) << c.bytes.size() << (bytewise ? " bytewise" : "");
            EXPECT_EQ(error, c.error) << c.bytes.size() << (bytewise ? " bytewise" : "");
        }
    }
}

TEST(Frames, WhatWasTakenOutIsLetGo) {
    // Every read ends three bytes into the next frame's header, so that no
    // read leaves the buffer empty or a payload half there.
    ktrm::Deframer d;
    std::string reply = frame(std::string(300, 'r'));
    std::size_t taken = 0, most = 0;
    d.feed(reply.substr(0, 3));
    for (int i = 0; i < 2000; ++i) {
        d.feed(reply.substr(3) + reply.substr(0, 3));
        while (auto n = d.next()) {
            if (!*n) break;
            ++taken;
        }
        most = std::max(most, d.buffered());
    }
    EXPECT_EQ(taken, 2000u);
    EXPECT_LE(most, 2 * reply.size());
}

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }

    std::vector<std::string> requests() { return testing::requests_in(read_file(log_)); }
    bool wait_requests(std::size_t n) {
        return testing::wait_until([&] { return requests().size() >= n; });
    }

    testing::TempDir dir_{"quarnel-ktrm"};
    std::filesystem::path log_ = dir_.path() / "fake.log";
    testing::ScopedEnv program_{"VEXA_KELTRIM", FAKE_KELTRIM}, log_env_{"FAKE_KELTRIM_LOG", log_.string()},
        script_{"FAKE_KELTRIM_SCRIPT", "ok"};
};

TEST_F(BrokerTest, LocatesTheProgramFromTheEnvironmentOnly) {
    auto file = dir_.path() / "keltrim-copy";
    std::ofstream(file) << "#!/bin/sh\n";
    auto link = dir_.path() / "keltrim-link";
    std::filesystem::create_symlink(file, link);
    struct Case {
        std::string value;
        std::optional<std::filesystem::path> found;
    } cases[] = {
        {file.string(), file},
        {link.string(), link},  // a link to a regular file
        {(dir_.path() / "missing").string(), std::nullopt},
        {dir_.path().string(), std::nullopt},  // a folder
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        setenv("VEXA_KELTRIM", c.value.c_str(), 1);
        EXPECT_EQ(ktrm::Broker::locate(), c.found) << c.value;
    }
    // Unset: beside this program, where there is none.
    unsetenv("VEXA_KELTRIM");
    EXPECT_EQ(ktrm::Broker::locate(), std::nullopt);
    auto none = ktrm::Broker::spawn();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "the keltrim sidecar is not next to the client binary");
}

TEST_F(BrokerTest, WritesWholeFramesAndSelectsEachGameDirectoryOnce) {
    auto broker = ktrm::Broker::spawn();
    ASSERT_TRUE(broker) << broker.error();
    ASSERT_TRUE(broker->send(std::string(4096 - 3, 'a').insert(0, "big")));
    auto too_big = broker->send(std::string(4097, 'a'));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "payload too large");

    ASSERT_TRUE(broker->set_gamedir("cstrike"));
    ASSERT_TRUE(broker->set_gamedir("cstrike"));
    ASSERT_TRUE(broker->set_gamedir("CStrike"));  // compared byte for byte
    EXPECT_EQ(broker->gamedir(), "CStrike");
    ASSERT_TRUE(broker->send("sb_connect 10.0.0.1:27015 0 0 -3"));
    auto reply = broker->frames().recv_for(5s);
    ASSERT_TRUE(reply.first);
    EXPECT_EQ(reply.first->substr(0, 15), std::string("sb_connect\n\xfd\xff\xff\xff", 15));

    ASSERT_TRUE(wait_requests(4));
    auto got = requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].size(), 4096u);
    EXPECT_EQ(got[1], "sb_gamedir cstrike");
    EXPECT_EQ(got[2], "sb_gamedir CStrike");
    EXPECT_EQ(got[3], "sb_connect 10.0.0.1:27015 0 0 -3");
}

TEST_F(BrokerTest, AFailedSelectionKeepsTheOldDirectory) {
    setenv("FAKE_KELTRIM_SCRIPT", "exit", 1);
    auto broker = ktrm::Broker::spawn();
    ASSERT_TRUE(broker) << broker.error();
    ASSERT_TRUE(broker->set_gamedir("cstrike"));
    ASSERT_TRUE(broker->send("sb_connect 10.0.0.1:27015 0 0 1"));
    auto end = broker->frames().recv_for(5s);
    EXPECT_FALSE(end.first);
    EXPECT_EQ(end.second, chan::RecvError::Disconnected);
    // Its output may end before its input does: wait until it is a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(broker->pid()), &info, WEXITED | WNOWAIT), 0);
    auto failed = broker->set_gamedir("czero");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Broken pipe");
    EXPECT_EQ(broker->gamedir(), "cstrike");
}

// Descriptors that this process (or a library in it) opened without
// close-on-exec do not reach the sidecar: it holds its three standard ones.
TEST_F(BrokerTest, TheSidecarHoldsOnlyItsStandardDescriptors) {
    const auto marker = dir_.path() / "client-secret-file";
    testing::write_file(marker, "x");
    const int leaked_file = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC
    int leaked_pipe[2];
    ASSERT_GE(leaked_file, 0);
    ASSERT_EQ(::pipe(leaked_pipe), 0);

    auto broker = ktrm::Broker::spawn();
    ::close(leaked_file);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
    ASSERT_TRUE(broker) << broker.error();
    // Once it has answered a request it waits for the next one, holding no
    // descriptor of its own (it opens its log only while writing a line).
    ASSERT_TRUE(broker->send("sb_connect 10.0.0.1:27015 0 0 1"));
    ASSERT_TRUE(broker->frames().recv_for(5s).first);
    auto fds = testing::open_descriptors(broker->pid());
    std::vector<int> numbers;
    std::string held;
    for (const auto& [fd, target] : fds) {
        numbers.push_back(fd);
        held += std::to_string(fd) + " " + target + "\n";
        EXPECT_NE(target, marker.string()) << fd;
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << held;
}

TEST_F(BrokerTest, DroppingTheHandleKillsAndReapsTheSidecar) {
    pid_t pid;
    {
        auto broker = ktrm::Broker::spawn();
        ASSERT_TRUE(broker) << broker.error();
        pid = broker->pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, 0), 0);
        ktrm::Broker moved = std::move(*broker);  // the moved-from handle owns nothing
    }
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the sidecar still exists (not killed or not reaped)";
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quarnel
