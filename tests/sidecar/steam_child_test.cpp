// The supervisor's child handle against the real keltrim --child, with
// shortened waits: time-outs, late replies, dead children.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <list>

#include <sys/wait.h>

#include "args.h"
#include "harness.h"
#include "supervisor.h"
#include "support/process.h"

namespace keltrim_test {
namespace {

using quarnel::keltrim::supervisor::SpawnOptions;
using quarnel::keltrim::supervisor::SteamChild;
namespace args = quarnel::keltrim::args;

// Sets the children's environment through our own, and puts it back.
class SteamChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        set("KELTRIM_FAKE_STEAM", "1");
        set("KELTRIM_FAKE_STEAM_ID", std::to_string(kUser));
        set("KELTRIM_FAKE_STEAM_TRACE", (tmp_.path() / "trace").string());
        set("TMPDIR", tmp_.path().string());
    }
    // Undone newest first, so that a name set twice gets its first old value back.
    void set(const std::string& name, const std::string& value) { env_.emplace_front(name, value); }
    static SpawnOptions quick(std::chrono::milliseconds ready, std::chrono::milliseconds request) {
        return SpawnOptions{kProgram, ready, request};
    }

    TempDir tmp_;
    std::list<quarnel::testing::ScopedEnv> env_;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(SteamChildTest, SpawnFailures) {
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string error;
    } cases[] = {
        {"never ready", {{"KELTRIM_FAKE_STEAM_INIT_DELAY_MS", "5000"}}, "steam child timed out"},
        {"exits without a frame", {{"TMPDIR", "/nonexistent/keltrim-test"}}, "steam child exited"},
        {"err instead of ready", {{"KELTRIM_FAKE_STEAM_INIT_RESULT", "1"}}, "steam child failed to initialise"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<quarnel::testing::ScopedEnv> env;  // this case's settings, until the next case
        for (const auto& [k, v] : c.env) env.emplace_back(k, v);
        const auto start = std::chrono::steady_clock::now();
        auto child = SteamChild::spawn(10, quick(300ms, 300ms));
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().display(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // No child is left behind: every one was killed and reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(SteamChildTest, LateReplyIsNotTakenForTheNextAnswer) {
    // Tickets for port 1111 take 600 ms, others none; requests wait 400 ms.
    set("KELTRIM_FAKE_STEAM_TICKET_DELAY_MS", "600");
    set("KELTRIM_FAKE_STEAM_SLOW_PORT", "1111");
    auto child = SteamChild::spawn(10, quick(5s, 400ms));
    ASSERT_TRUE(child) << child.error().display();

    auto slow = child->request(args::bytes_of("conn 1.2.3.4:1111 1 1"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().display(), "steam child timed out");

    // Written while the slow reply is still being made: the answer must be
    // the ticket for port 2222, not the late one for 1111.
    auto next = child->request(args::bytes_of("conn 1.2.3.4:2222 1 1"));
    ASSERT_TRUE(next) << next.error().display();
    ASSERT_EQ(next->size(), 15u + 234u);
    EXPECT_EQ((*next)[15], uint8_t(2222 & 0xFF));

    auto term = child->request(args::bytes_of("term 1.2.3.4:2222"));
    ASSERT_TRUE(term);
    EXPECT_EQ(text(*term), "ok");
}

TEST_F(SteamChildTest, RequestsToAGoneChild) {
    auto child = SteamChild::spawn(10, quick(5s, 2s));
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(child->steam_id(), kUser);

    auto big = child->request(Bytes(4097, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "response payload too large");

    auto ok = child->request(args::bytes_of("term 1.2.3.4:1"));
    ASSERT_TRUE(ok);

    const pid_t pid = child->pid();
    kill(pid, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // dead, not yet reaped
    auto dead = child->request(args::bytes_of("term 1.2.3.4:1"));
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().display(), "send error, Broken pipe (os error 32)");

    { SteamChild dropped(std::move(*child)); }  // kills and reaps
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(SteamChildTest, DroppingTheHandleKillsTheChild) {
    auto child = SteamChild::spawn(10, quick(5s, 2s));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    EXPECT_EQ(kill(pid, 0), 0);
    { SteamChild dropped(std::move(*child)); }
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Killed without its orderly end: the handle removes its scratch directory.
    EXPECT_TRUE(tmp_.scratch_dirs("10").empty());
}

}  // namespace
}  // namespace keltrim_test
