// The test harness's child processes: an ended child keeps its pid until
// its Process goes, so that the kill of its process group at the end cannot
// reach a process that was given the number since.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace quarnel::testing {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat ('Z' for a zombie), 0 when the
// process is gone.
char state_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(Process, AnEndedChildKeepsItsPidUntilItsProcessGoes) {
    TempDir dir("process-test");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int signal;  // sent to it, 0: none
        int status;
    } cases[] = {
        {"exits", {"/bin/sh", "-c", "exit 3"}, 0, 3},
        {"killed", {"/bin/sleep", "30"}, SIGTERM, -SIGTERM},
    };
    for (const auto& c : cases) {
        pid_t pid;
        {
            Process p(c.argv, Env{{"PATH", "/usr/bin:/bin"}}, dir.path(), c.name);
            pid = p.pid();
            if (c.signal) p.kill(c.signal);
            EXPECT_EQ(p.wait(10s), c.status) << c.name;
            EXPECT_FALSE(p.running()) << c.name;
            EXPECT_EQ(state_of(pid), 'Z') << c.name << ": the pid could be handed out again";
        }
        EXPECT_EQ(state_of(pid), 0) << c.name << ": left behind";
    }
}

}  // namespace
}  // namespace quarnel::testing
