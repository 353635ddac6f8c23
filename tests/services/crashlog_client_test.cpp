// The real client and its running marker: a killed run is reported at the
// next start; a later launch that hands over to the running one leaves
// everything as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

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

// The upload pass starts once the log is up. A site that refuses the
// connection fails the pass at once; started before the log, its line would
// be written nowhere. The log file here is a FIFO nobody reads yet, so the
// log's set-up waits (its open blocks) for as long as the test likes.
TEST_F(Client, TheUploadPassWaitsForTheLog) {
    ClientHarness h;
    h.set_env("VEXA_ORIGIN", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    fs::path dir = h.data_dir() / "crash-reports";
    fs::create_directories(dir);
    testing::write_file(dir / "1700000000000-exit.json", R"({"kind":"native_exit"})");
    fs::create_directories(h.log_file().parent_path());
    ASSERT_EQ(mkfifo(h.log_file().c_str(), 0600), 0) << std::strerror(errno);

    auto client = h.launch();
    // Time for a pass started early to fail while the log cannot be opened.
    EXPECT_FALSE(client->wait_for_output("crash report upload failed", 2s)) << client->out();
    const std::string line = "[quarnel_lib::crashlog][WARN] crash report upload failed (";
    std::string logged;
    std::atomic<bool> in_the_log{false};
    std::thread reader([&] {
        int fd = ::open(h.log_file().c_str(), O_RDONLY | O_CLOEXEC);
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) {
            logged.append(buf, std::size_t(n));
            if (logged.find(line) != std::string::npos) in_the_log = true;
        }
        if (fd >= 0) ::close(fd);
    });
    EXPECT_TRUE(client->wait_for_output(line, 30s)) << client->out() << client->err();
    // A line goes to standard output first and to the file after it: the
    // kill waits for the file's copy (or the deadline).
    testing::wait_until([&] { return in_the_log.load(); }, 10s);
    client->kill(SIGKILL);
    client->wait(10s);
    reader.join();
    EXPECT_NE(logged.find("crash report upload failed ("), std::string::npos) << logged;
    EXPECT_TRUE(fs::exists(dir / "1700000000000-exit.json"));
}

}  // namespace
}  // namespace quarnel
