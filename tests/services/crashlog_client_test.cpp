// The real client and its running marker: a killed run is reported at the
// next start; a later launch that hands over to the running one leaves
// everything as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/needs.h"
#include "support/process.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ClientHarness;

constexpr const char* kStarted = "[quarnel_lib][INFO] Quarnel 1.41.1+4 starting; origin ";

std::vector<std::string> reports(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& p : testing::sorted_entries(dir)) {
        if (p.filename() != "running") out.push_back(p.filename().string());
    }
    return out;
}

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) QUARNEL_CANNOT_RUN("needs a display (run under tools/with-display.sh)");
    }
};

TEST_F(Client, KilledRunGivesOneExitReportAtTheNextStart) {
    ClientHarness h;
    fs::path dir = h.data_dir() / "crash-reports";
    auto first = h.launch();
    ASSERT_TRUE(first->wait_for_output(kStarted, 30s)) << first->out() << first->err();
    std::string marker = testing::read_file(dir / "running");
    EXPECT_TRUE(
        std::regex_match(marker, std::regex("version 1\\.41\\.1\\+4 started \\d+ pid " + std::to_string(first->pid()))))
        << marker;
    first->kill(SIGKILL);
    ASSERT_EQ(first->wait(10s), -SIGKILL);
    EXPECT_EQ(testing::read_file(dir / "running"), marker);
    EXPECT_TRUE(reports(dir).empty());

    auto second = h.launch();
    ASSERT_TRUE(second->wait_for_output(kStarted, 30s)) << second->out() << second->err();
    auto names = reports(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d+-exit\.json)"))) << names[0];
    auto j = nlohmann::json::parse(testing::read_file(dir / names[0]));
    EXPECT_EQ(j["kind"], "native_exit");
    EXPECT_EQ(j["stack"], "");
    std::string full = j["full_dump"];
    EXPECT_TRUE(full.starts_with("Quarnel 1.41.1+4 (linux)\ndevice: linux x86_64\nprevious run: " + marker +
                                 "\n\n--------- log tail of the previous run\n"))
        << full;
    // The tail is the killed run's log, read before this run's logging began.
    EXPECT_EQ(testing::count(full, std::string(kStarted)), 1u) << full;

    std::string fresh = testing::read_file(dir / "running");
    EXPECT_NE(fresh, marker);
    EXPECT_NE(fresh.find(" pid " + std::to_string(second->pid())), std::string::npos) << fresh;
}

// The desktop ends a session with SIGTERM, a terminal with SIGINT or
// SIGHUP: each is the clean quit, so the run ends with status 0, its marker
// goes, and the next start has nothing to report.
TEST_F(Client, TerminationSignalsQuitCleanly) {
    struct Case {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
    for (const auto& c : cases) {
        ClientHarness h;
        fs::path dir = h.data_dir() / "crash-reports";
        auto first = h.launch();
        ASSERT_TRUE(first->wait_for_output(kStarted, 30s)) << c.name << first->out() << first->err();
        ASSERT_TRUE(fs::exists(dir / "running")) << c.name;
        first->kill(c.signal);
        EXPECT_EQ(first->wait(20s), 0) << c.name << first->out() << first->err();
        EXPECT_NE(first->out().find(std::string("[quarnel_lib][INFO] SIG") + c.name + " received - quitting\n"),
                  std::string::npos)
            << first->out();
        EXPECT_FALSE(fs::exists(dir / "running")) << c.name;

        auto second = h.launch();
        ASSERT_TRUE(second->wait_for_output(kStarted, 30s)) << c.name << second->out() << second->err();
        EXPECT_TRUE(reports(dir).empty()) << c.name << (reports(dir).empty() ? "" : reports(dir)[0]);
    }
}

TEST_F(Client, LaterLaunchLeavesTheRunningInstancesMarker) {
    ClientHarness h;
    fs::path dir = h.data_dir() / "crash-reports";
    auto running = h.launch();
    ASSERT_TRUE(running->wait_for_output(kStarted, 30s)) << running->out() << running->err();
    std::string marker = testing::read_file(dir / "running");
    ASSERT_FALSE(marker.empty());

    auto later = h.launch({"vexa://connect/192.0.2.1:27015"}, "later");
    EXPECT_EQ(later->wait(30s), 0) << later->out() << later->err();
    EXPECT_TRUE(running->wait_for_output("[quarnel_lib][INFO] second instance: ", 20s)) << running->out();

    EXPECT_EQ(testing::read_file(dir / "running"), marker);
    EXPECT_TRUE(reports(dir).empty());
    EXPECT_TRUE(running->running());
}

}  // namespace
}  // namespace quarnel
