// A program linked with the client's library (crash_probe) ending badly in
// each way the crash log must see, and the marker across runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Probe : public ::testing::Test {
protected:
    fs::path reports() const { return tmp_.path() / "data" / "crash-reports"; }
    fs::path log_file() const { return tmp_.path() / "data" / "logs" / "quarnel.log"; }
    fs::path marker() const { return reports() / "running"; }

    // Runs the probe to its end; its status (-signal when a signal ended it).
    int run(const std::string& mode, std::string* err = nullptr) {
        auto p = start(mode);
        auto status = p->wait(30s);
        if (err) *err = p->err();
        EXPECT_TRUE(status.has_value()) << mode;
        return status.value_or(-1000);
    }
    std::unique_ptr<testing::Process> start(const std::string& mode) {
        testing::Env env{{"PATH", "/usr/bin:/bin"},
                         {"HOME", tmp_.path().string()},
                         {"VEXA_CRASH_DIR", reports().string()},
                         {"VEXA_DEVICE", "probe box"},
                         {"VEXA_ORIGIN", "http://127.0.0.1:" + std::to_string(testing::closed_port())}};
        return std::make_unique<testing::Process>(std::vector<std::string>{CRASH_PROBE, mode}, env, tmp_.path(),
                                                  "probe-" + std::to_string(++runs_));
    }
    std::vector<fs::path> files(const std::string& suffix) const {
        auto out = testing::sorted_entries(reports());
        std::erase_if(out, [&](const fs::path& p) { return !p.string().ends_with(suffix); });
        return out;
    }

    testing::TempDir tmp_{"crashlog-probe"};
    int runs_ = 0;
};

bool has_machinery(const std::string& line) {
    for (const char* m : {"quarnel::fatal::", "crashlog::", "std::terminate", "__cxxabiv1::", "__cxa_", "_Unwind_"}) {
        if (line.find(m) != std::string::npos) return true;
    }
    return false;
}

TEST_F(Probe, FatalErrorsWriteOnePanicReport) {
    struct Case {
        std::string mode;
        int status;
        std::string thread;
        std::string message;  // a regular expression
        std::string first_frame;
    } cases[] = {
        {"throw-in-thread", -SIGABRT, "probe-worker", R"(panicked at <unknown location>: probe: boom)",
         "probe_throw_here"},
        {"segv", -SIGSEGV, "main", R"(panicked at <unknown location>: Segmentation fault)", "probe_segv_here"},
        {"segv-thread", -SIGSEGV, "probe-segv", R"(panicked at <unknown location>: Segmentation fault)",
         "probe_segv_here"},
        {"fail", -SIGABRT, "main", R"(panicked at tests/services/crash_probe\.cpp:\d+:\d+: probe: invariant broken)",
         "probe_fail_here"},
        {"overflow", -SIGSEGV, "main", R"(panicked at <unknown location>: Segmentation fault)", "probe_recurse"},
        {"abort", -SIGABRT, "main", R"(panicked at <unknown location>: Aborted)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(reports());
        std::string err;
        EXPECT_EQ(run(c.mode, &err), c.status) << err;
        // The previous hook ran after the report: the default one, on stderr.
        EXPECT_NE(err.find("thread '" + c.thread + "' panicked at "), std::string::npos) << err;

        auto panics = files(".json");
        ASSERT_EQ(panics.size(), 1u);
        EXPECT_TRUE(std::regex_match(panics[0].filename().string(), std::regex(R"(\d+-panic\.json)")));
        EXPECT_TRUE(files(".tmp").empty());
        EXPECT_FALSE(fs::exists(marker())) << "the hook removes the marker";

        auto j = nlohmann::json::parse(testing::read_file(panics[0]));
        EXPECT_EQ(j["kind"], "native_panic");
        EXPECT_EQ(j["build_hash"], "linux 1.41.1+4");
        EXPECT_EQ(j["url"], "app://linux");
        EXPECT_EQ(j["user_agent"], "Quarnel/1.41.1+4 (linux x86_64; probe box)");
        std::string message = j["message"], stack = j["stack"], full = j["full_dump"];
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message;

        std::string first = stack.substr(0, stack.find('\n'));
        EXPECT_TRUE(std::regex_search(first, std::regex(R"(^ +\d+: )"))) << stack;
        EXPECT_FALSE(has_machinery(first)) << stack;
        if (!c.first_frame.empty()) {
            EXPECT_NE(first.find(c.first_frame), std::string::npos) << stack;
        }
        if (c.mode == "abort") {
            EXPECT_NE(stack.find("probe_abort_here"), std::string::npos) << stack;
        }

        std::string head = "Quarnel 1.41.1+4 (linux)\ndevice: linux x86_64; probe box\nthread: " + c.thread + "\n" +
                           message + "\n\nbacktrace:\n" + stack + "\n\n--------- log tail\n";
        ASSERT_TRUE(full.starts_with(head)) << full;
        std::string tail = full.substr(head.size());
        EXPECT_TRUE(std::regex_search(tail, std::regex(R"(\[probe\]\[INFO\] probe log line \()" + c.mode + R"(\)$)")))
            << tail;
    }
}

TEST_F(Probe, KilledRunIsReportedOnceAtTheNextStart) {
    auto victim = start("wait");
    ASSERT_TRUE(victim->wait_for_output("probe ready\n", 20s)) << victim->err();
    std::string marker_text = testing::read_file(marker());
    EXPECT_TRUE(std::regex_match(
        marker_text, std::regex("version 1\\.41\\.1\\+4 started \\d{13} pid " + std::to_string(victim->pid()))))
        << marker_text;
    victim->kill(SIGKILL);
    EXPECT_EQ(victim->wait(10s), -SIGKILL);
    EXPECT_EQ(testing::read_file(marker()), marker_text) << "a kill leaves the marker";
    EXPECT_TRUE(files(".json").empty());

    // The tail the report must carry: the previous run's log, as it was.
    std::string previous_log = testing::read_file(log_file());
    ASSERT_FALSE(previous_log.empty());
    previous_log.pop_back();  // the final line break

    EXPECT_EQ(run("clean"), 0);
    auto exits = files(".json");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(std::regex_match(exits[0].filename().string(), std::regex(R"(\d+-exit\.json)")));
    auto j = nlohmann::json::parse(testing::read_file(exits[0]));
    EXPECT_EQ(j, (nlohmann::json{
                     {"build_hash", "linux 1.41.1+4"},
                     {"full_dump", "Quarnel 1.41.1+4 (linux)\ndevice: linux x86_64; probe box\nprevious run: " +
                                       marker_text + "\n\n--------- log tail of the previous run\n" + previous_log},
                     {"kind", "native_exit"},
                     {"message",
                      "the previous run ended without a clean exit (killed, a crash the fatal-error hook "
                      "did not see, or power loss)"},
                     {"stack", ""},
                     {"url", "app://linux"},
                     {"user_agent", "Quarnel/1.41.1+4 (linux x86_64; probe box)"}}));
    EXPECT_FALSE(fs::exists(marker())) << "the clean exit removed the new marker";

    // After a clean exit, and after a fatal error, the next start reports
    // nothing more.
    EXPECT_EQ(run("clean"), 0);
    EXPECT_EQ(files(".json").size(), 1u);
    EXPECT_EQ(run("fail"), -SIGABRT);
    EXPECT_EQ(files("-panic.json").size(), 1u);
    EXPECT_EQ(run("clean"), 0);
    EXPECT_EQ(files("-exit.json").size(), 1u);
    EXPECT_EQ(files(".json").size(), 2u);
}

TEST_F(Probe, MarkerTextIsTrimmedAndNonTextIsIgnored) {
    fs::create_directories(reports());
    std::ofstream(marker()) << "  version 0.9.0 started 12 pid 34 \n\n";
    EXPECT_EQ(run("clean"), 0);
    auto exits = files(".json");
    ASSERT_EQ(exits.size(), 1u);
    std::string full = nlohmann::json::parse(testing::read_file(exits[0]))["full_dump"];
    EXPECT_NE(full.find("\nprevious run: version 0.9.0 started 12 pid 34\n\n"), std::string::npos) << full;

    fs::remove(exits[0]);
    std::ofstream(marker()) << "version \xff\xfe";
    EXPECT_EQ(run("clean"), 0);
    EXPECT_TRUE(files(".json").empty());
}

TEST_F(Probe, CrashDirectoryThatCannotBeMadeTurnsTheLogOff) {
    fs::create_directories(reports().parent_path());
    std::ofstream(reports()) << "a file where the directory should be";
    std::string err;
    EXPECT_EQ(run("segv", &err), -SIGSEGV);
    EXPECT_EQ(err.find("panicked at"), std::string::npos) << "no hook was installed: " << err;
    EXPECT_TRUE(fs::is_regular_file(reports()));
}

}  // namespace
}  // namespace quarnel
