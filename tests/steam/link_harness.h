// The Steam link run in-process: a test application handle, a private
// configuration folder, the log captured in a file, short waits, and a
// back-off that records its waits instead of sleeping them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/app.h"
#include "steam/steam.h"
#include "support/app_fixture.h"
#include "support/central_standin.h"

namespace quarnel::testing {

using namespace std::chrono_literals;

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // as the client's entry does
        setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        unsetenv("VEXA_KELTRIM");
        unsetenv("VEXA_ORIGIN");
        platform::Builder b;
        b.info = config::context().app_info();
        app_ = platform::App::for_tests(std::move(b));

        steam::Tuning t;
        t.sidecar_wait = 800ms;
        t.ticket_wait = 3000ms;
        t.sleep = [this](std::chrono::seconds s) { on_sleep(s); };
        steam::set_tuning(t);
        reset_state();
    }

    void TearDown() override {
        stop_link();
        if (HasFailure()) std::cerr << "---- log\n" << log_text() << "---- end of log\n";
        std::string log = log_text();
        for (const auto& s : secrets_) EXPECT_EQ(log.find(s), std::string::npos) << "the log shows a token: " << s;
    }

    // ---- setting up

    void use_fake_sidecar(const std::string& script) {
        fake_log_ = dir_.path() / "fake.log";
        std::filesystem::remove(fake_log_);
        setenv("VEXA_KELTRIM", FAKE_KELTRIM, 1);
        setenv("FAKE_KELTRIM_LOG", fake_log_.c_str(), 1);
        setenv("FAKE_KELTRIM_SCRIPT", script.c_str(), 1);
    }

    void use_real_sidecar() {
        trace_ = dir_.path() / "steam.trace";
        setenv("VEXA_KELTRIM", REAL_KELTRIM, 1);
        setenv("KELTRIM_FAKE_STEAM", "1", 1);
        setenv("KELTRIM_FAKE_STEAM_TRACE", trace_.c_str(), 1);
        // The Steam children's scratch folders go in the test's own folder,
        // not the machine's (one whose keltrim was killed ends on its own).
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }

    CentralStandin& central(CentralStandin::Options o = {}) {
        central_ = std::make_unique<CentralStandin>(std::move(o));
        setenv("VEXA_ORIGIN", central_->origin().c_str(), 1);
        return *central_;
    }

    // A token that must never show in the log.
    std::string secret(std::string token) {
        if (!token.empty()) secrets_.push_back(token);
        return token;
    }

    std::filesystem::path token_file() const { return dir_.path() / "config" / "net.quarnel.client" / "keltrim.token"; }

    // The next authentication of a session after the given one.
    std::optional<CentralStandin::Event> auth_after(int session) {
        for (;;) {
            auto e = central_->next_message("auth");
            if (!e || e->session > session) return e;
        }
    }

    // Pairs and waits for the first session's authentication.
    CentralStandin::Event pair_and_auth(const std::string& token) {
        steam::pair(*app_, token);
        auto auth = central_->next_message("auth");
        EXPECT_TRUE(auth) << "no authentication arrived";
        return auth.value_or(CentralStandin::Event{});
    }

    // ---- the back-off

    void on_sleep(std::chrono::seconds s) {
        std::function<void(std::size_t)> hook;
        std::size_t n;
        {
            std::lock_guard l(sleeps_mutex_);
            sleeps_.push_back(static_cast<int>(s.count()));
            n = sleeps_.size();
            hook = sleep_hook_;
        }
        if (hook) hook(n);
        std::this_thread::sleep_for(5ms);
    }

    // Runs on the link thread at each back-off wait, with the count so far.
    void on_each_sleep(std::function<void(std::size_t)> hook) {
        std::lock_guard l(sleeps_mutex_);
        sleep_hook_ = std::move(hook);
    }

    std::vector<int> sleeps() {
        std::lock_guard l(sleeps_mutex_);
        return sleeps_;
    }

    bool wait_sleeps(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return sleeps().size() >= n; }, timeout);
    }

    // ---- observing

    std::string log_text() const { return log_.text(); }
    std::string fake_log() const { return read_file(fake_log_); }
    std::string trace() const { return read_file(trace_); }

    bool wait_log(const std::string& text, std::size_t times = 1, std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return count(log_text(), text) >= times; }, timeout);
    }

    std::optional<std::string> current_token() {
        std::lock_guard l(steam::STEAM.token_mutex);
        return steam::STEAM.token;
    }

    // ---- ending

    // Ends the link thread (no token, sessions cut) and the sidecar thread.
    void stop_link() {
        on_each_sleep(nullptr);
        {
            std::lock_guard l(steam::STEAM.token_mutex);
            steam::STEAM.token.reset();
        }
        central_.reset();
        EXPECT_TRUE(wait_until([] { return !steam::STEAM.running.load(); })) << "the link thread did not end";
        std::optional<chan::Sender<steam::BrokerCmd>> sender;
        {
            std::lock_guard l(steam::STEAM.commands_mutex);
            sender = std::move(steam::STEAM.commands);
            steam::STEAM.commands.reset();
        }
        sender.reset();
        // Every sidecar thread that started has ended (and killed its sidecar).
        EXPECT_TRUE(wait_until([&] {
            std::string log = log_text();
            return count(log, "keltrim: sidecar thread ending") == count(log, "keltrim: sidecar up");
        }));
        reset_state();
    }

    void reset_state() {
        auto& s = steam::STEAM;
        {
            std::lock_guard l(s.token_mutex);
            s.token.reset();
        }
        {
            std::lock_guard l(s.token_path_mutex);
            s.token_path = token_file();
        }
        s.ready.store(false);
        s.quitting.store(false);
        s.warned.store(false);
        std::lock_guard l(sleeps_mutex_);
        sleeps_.clear();
    }

    LogCapture log_;  // first, so that it ends last
    TempDir dir_{"quarnel-steam"};
    std::filesystem::path fake_log_, trace_;
    std::unique_ptr<platform::App> app_;
    std::unique_ptr<CentralStandin> central_;
    std::vector<std::string> secrets_;
    std::mutex sleeps_mutex_;
    std::vector<int> sleeps_;
    std::function<void(std::size_t)> sleep_hook_;
};

// The running children of a process (of any of its threads) whose command
// line holds `argument`.
inline std::vector<pid_t> children_with(pid_t parent, const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream children(it->path() / "children");
        for (pid_t pid; children >> pid;) {
            std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            for (char& c : cmdline)
                if (c == '\0') c = ' ';
            if ((" " + cmdline + " ").find(" " + argument + " ") != std::string::npos) found.push_back(pid);
        }
    }
    return found;
}

inline nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// The requests in the fake sidecar's log: its lines but the "pid" one.
inline std::vector<std::string> requests_in(const std::string& fake_log) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < fake_log.size()) {
        auto end = fake_log.find('\n', pos);
        if (end == std::string::npos) end = fake_log.size();
        std::string line = fake_log.substr(pos, end - pos);
        if (!line.starts_with("pid ")) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

}  // namespace quarnel::testing
