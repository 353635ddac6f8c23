// The real client started headless: the start-up line, the command line's
// deep links and the hand-over of a later launch.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/process.h"

namespace quarnel {
namespace {

using testing::ClientHarness;
using testing::count;
using namespace std::chrono_literals;

constexpr const char* kStarted = "[quarnel_lib][INFO] Quarnel 1.41.1+4 starting; origin ";
constexpr const char* kNoUpdates = "[quarnel_lib][INFO] no updater public key in this build - skipping update check";

TEST(Startup, LogsTheStartLineOnStdoutAndInTheLogFile) {
    ClientHarness h;
    h.set_env("VEXA_ORIGIN", "http://127.0.0.1:9///");
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    std::string line = std::string(kStarted) + "http://127.0.0.1:9\n";
    std::regex stamp(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quarnel_lib\]\[INFO\] Quarnel 1\.41\.1\+4 starting; origin http://127\.0\.0\.1:9\n)");
    EXPECT_TRUE(std::regex_search(client->out(), stamp)) << client->out();
    std::string log = testing::read_file(h.log_file());
    EXPECT_EQ(count(log, line), 1u) << log;
    EXPECT_EQ(count(log, kNoUpdates), 1u);
}

TEST(Startup, CommandLineLinks) {
    struct Case {
        std::vector<std::string> args;
        std::size_t connect_lines;
        std::size_t warnings;
        std::string target;
    } cases[] = {
        // The only argument is a link: the setup step and the deep-link
        // component's start links both hand it over.
        {{"vexa://connect/192.0.2.10:27015"}, 2, 0, "192.0.2.10:27015"},
        {{"--flag", "quarnel://connect?server=h:1&mod=cstrike"}, 1, 0, "h:1 (cstrike)"},
        {{"other://connect/h:1"}, 0, 1, ""},
        {{"https://example.test/", "vexa://h:2", "vexa://h:3"}, 1, 1, "h:2"},
        {{"\xff\xfe", "vexa://connect/h:4"}, 1, 0, "h:4"},
    };
    for (const auto& c : cases) {
        ClientHarness h;
        auto client = h.launch(c.args);
        ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
        std::string out = client->out();
        EXPECT_EQ(count(out, "[quarnel_lib::deeplink][INFO] deep link: connect to "), c.connect_lines) << out;
        if (c.connect_lines) EXPECT_EQ(count(out, "deep link: connect to " + c.target + "\n"), c.connect_lines) << out;
        EXPECT_EQ(count(out, "[quarnel_lib::deeplink][WARN] ignoring unusable deep link: "), c.warnings) << out;
        if (c.warnings) EXPECT_EQ(count(out, "ignoring unusable deep link: " + c.args[0] + "\n"), 1u) << out;
    }
}

TEST(Startup, LaterLaunchHandsItsCommandLineToTheRunningClient) {
    ClientHarness h;
    auto first = h.launch();
    ASSERT_TRUE(first->wait_for_output(kNoUpdates)) << first->out() << first->err();

    auto start = std::chrono::steady_clock::now();
    auto second = h.launch({"quarnel://connect?ip=192.0.2.7:27016&mod=svencoop"}, "second");
    auto status = second->wait(10s);
    ASSERT_TRUE(status) << "the later launch did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(count(second->out(), "starting; origin"), 0u) << second->out();

    std::string program = testing::program("quarnel").string();
    std::string handed = "[quarnel_lib][INFO] second instance: [\"" + program +
                         "\", \"quarnel://connect?ip=192.0.2.7:27016&mod=svencoop\"]\n";
    ASSERT_TRUE(first->wait_for_output(handed, 5s)) << first->out();
    ASSERT_TRUE(first->wait_for_output("deep link: connect to 192.0.2.7:27016 (svencoop)\n", 5s)) << first->out();
    EXPECT_TRUE(first->running());
    // The running client's log file has it too; the later launch wrote none.
    std::string log = testing::read_file(h.log_file());
    EXPECT_EQ(count(log, "starting; origin"), 1u) << log;
    EXPECT_EQ(count(log, handed), 1u) << log;
}

TEST(Startup, RegistersTheLinkSchemesWithTheDesktop) {
    ClientHarness h;
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    auto mimeapps = h.home() / ".config" / "mimeapps.list";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string defaults;
    while (std::chrono::steady_clock::now() < deadline) {
        defaults = testing::read_file(mimeapps);
        if (count(defaults, "=net.quarnel.client-handler.desktop") == 2) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count(defaults, "x-scheme-handler/vexa=net.quarnel.client-handler.desktop"), 1u) << defaults;
    EXPECT_EQ(count(defaults, "x-scheme-handler/quarnel=net.quarnel.client-handler.desktop"), 1u) << defaults;
    std::string entry =
        testing::read_file(h.home() / ".local/share/applications/net.quarnel.client-handler.desktop");
    EXPECT_EQ(count(entry, "Exec=\"" + testing::program("quarnel").string() + "\" %u\n"), 1u) << entry;
    EXPECT_EQ(count(entry, "MimeType=x-scheme-handler/quarnel;x-scheme-handler/vexa;\n"), 1u) << entry;
    EXPECT_EQ(count(client->out(), "could not register"), 0u) << client->out();
}

TEST(Startup, WithoutTheDesktopToolsRegistrationWarnsAndStartUpGoesOn) {
    ClientHarness h;
    testing::TempDir empty_path;
    h.set_env("PATH", empty_path.path().string());
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    ASSERT_TRUE(client->wait_for_output("[quarnel_lib][WARN] could not register the deep link schemes: ", 10s))
        << client->out();
    EXPECT_EQ(count(client->out(), "could not register the deep link schemes"), 1u);
}

TEST(Startup, WithoutASessionBusTheGuardIsOffAndSaysSo) {
    ClientHarness h;
    h.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (h.home() / "no-bus").string());
    auto client = h.launch();
    ASSERT_TRUE(client->wait_for_output(kNoUpdates)) << client->out() << client->err();
    EXPECT_EQ(count(client->out(), "no session bus: the single-instance guard is off"), 1u) << client->out();
}

}  // namespace
}  // namespace quarnel
