// The framework's exit rules, window events and restart, seen from a small
// program built on it.
#include <gtest/gtest.h>

#include "support/process.h"

namespace quarnel::platform {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;
using testing::count;

struct ProbeRun {
    std::string out;
    std::optional<int> status;
};

ProbeRun probe(const std::string& scenario, const std::vector<std::string>& args = {}, const testing::Env& env = {}) {
    ClientHarness h;  // a home and a session bus of its own
    h.set_env("PROBE_SCENARIO", scenario);
    for (const auto& [k, v] : env) h.set_env(k, v);
    std::vector<std::string> argv{QUARNEL_APP_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Process p(argv, h.env(), h.home(), scenario);
    auto status = p.wait(20s);
    return {p.out(), status};
}

TEST(Framework, ExitRequestsCarryTheirCodeAndCanBeRefused) {
    struct Case {
        std::string scenario;
        std::string expected_out;
        int status;
    } cases[] = {
        {"exit-code", "setup\nduplicate label: a window with the label game already exists\nexit requested 7\nexit\n",
         7},
        {"refuse-once", "exit requested 7\nexit requested 3\nexit\n", 3},
        // The last window closing asks to exit without a code.
        {"last-window", "close requested game\ndestroyed game\nexit requested none\nexit\n", 0},
        {"refuse-close", "close requested game\ngame still there: yes, visible: no\nexit requested 0\nexit\n", 0},
        // The restart request goes through the same handler, then the program
        // starts again as the primary instance.
        {"restart", "exit requested 2147483647\nexit\nsetup\n", 5},
    };
    for (const auto& c : cases) {
        ProbeRun r = probe(c.scenario);
        ASSERT_TRUE(r.status) << c.scenario << " did not end:\n" << r.out;
        EXPECT_EQ(*r.status, c.status) << c.scenario << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expected_out), std::string::npos) << c.scenario << "\n" << r.out;
    }
}

TEST(Framework, RestartedProgramRunsItsSecondRound) {
    ProbeRun r = probe("restart");
    EXPECT_EQ(count(r.out, "setup\n"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "second round\n"), 1u) << r.out;
}

TEST(Framework, RestartCanStartAnotherProgram) {
    testing::TempDir tmp("restart-into");
    auto program = tmp.path() / "new version" / "quarnel";
    testing::write_file(program, "#!/bin/sh\necho \"new program: $0 | $*\"\nexit 9\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ProbeRun r =
        probe("restart-into", {"vexa://connect/1.2.3.4:27015", "--flag"}, {{"PROBE_PROGRAM", program.string()}});
    ASSERT_TRUE(r.status) << r.out;
    EXPECT_EQ(*r.status, 9) << r.out;
    // The restart went through the exit request, then the other program
    // started with the same arguments.
    EXPECT_NE(r.out.find("exit requested 2147483647\nexit\nnew program: " + program.string() +
                         " | vexa://connect/1.2.3.4:27015 --flag\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count(r.out, "setup\n"), 1u) << r.out;
}

}  // namespace
}  // namespace quarnel::platform
