// The fixture of the end-to-end shell tests: the real client, headless,
// against the stand-in game site on a loopback port, under the display's
// window manager (openbox, started by tools/with-display.sh). window_watch
// reports what the manager does to the client's windows; a fake browser
// installed in the temporary HOME records what the client hands to the
// system opener.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/discord_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/site.h"

namespace quarnel::testing {

using Clock = std::chrono::steady_clock;

// Polls a process's output for a text; the moment it was first seen. None
// at the deadline or once the process has ended without it.
inline std::optional<Clock::time_point> seen(const Process& p, const std::string& text,
                                             std::chrono::milliseconds timeout = 30s) {
    if (!p.wait_for_output(text, timeout)) return std::nullopt;
    return Clock::now();
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) QUARNEL_CANNOT_RUN("needs a display (run under tools/with-display.sh)");
        const auto& home = h.home();
        // The system browser: a script that records the URL it is given.
        write_file(home / "fake-browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n");
        chmod((home / "fake-browser").c_str(), 0755);
        write_file(home / ".local/share/applications/fake-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + (home / "fake-browser").string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        write_file(home / ".config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                   "x-scheme-handler/https=fake-browser.desktop\n");
        write_file(home / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
    }

    // Starts the site, then the client (the program given, else quarnel)
    // pointed at it, and the watch on the client's windows.
    void start(std::vector<std::string> site_args, std::vector<std::string> client_args = {},
               const std::string& program = "") {
        site = std::make_unique<Site>(QUARNEL_SITE, h.home(), std::move(site_args));
        h.set_env("VEXA_ORIGIN", site->origin());
        if (program.empty()) {
            client = h.launch(client_args);
        } else {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), client_args.begin(), client_args.end());
            client = std::make_unique<Process>(argv, h.env(), h.home(), "client");
        }
        watch = std::make_unique<Process>(std::vector<std::string>{QUARNEL_WINDOW_WATCH, std::to_string(client->pid())},
                                          h.env(), h.home(), "watch");
        ASSERT_TRUE(watch->wait_for_output("watching ", 10s)) << watch->out() << watch->err();
    }

    // A kill leaves the running marker: the next start, with the site gone,
    // reports the run with its log tail and keeps the report.
    std::unique_ptr<Process> kill_and_start_again() {
        client->kill(SIGKILL);
        client->wait(10s);
        site.reset();
        h.set_env("VEXA_ORIGIN", "http://127.0.0.1:" + std::to_string(closed_port()));
        auto next = h.launch({}, "next");
        EXPECT_TRUE(next->wait_for_output("crash report upload failed")) << next->out();
        // The pass starts once the log is up: a refused connection fails
        // in no time, and a line written before would have been lost.
        std::string out = next->out();
        auto starting = out.find("[quarnel_lib][INFO] Quarnel ");
        EXPECT_NE(starting, std::string::npos) << out;
        EXPECT_LT(starting, out.find("crash report upload failed")) << out;
        return next;
    }
    std::vector<std::string> crash_reports() const {
        std::vector<std::string> out;
        for (const auto& f : sorted_entries(h.data_dir() / "crash-reports"))
            if (f.extension() == ".json") out.push_back(read_file(f));
        return out;
    }

    std::string origin() const { return site->origin(); }
    std::string opened() const { return read_file(h.home() / "opened.txt"); }
    bool wait_opened(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
        return wait_until([&] { return opened().find(text) != std::string::npos; }, timeout, 20ms);
    }
    // Waits until the game window is shown and the splash is gone.
    void expect_revealed() {
        ASSERT_TRUE(seen(*watch, "x720\n")) << watch->out();
        ASSERT_TRUE(seen(*watch, "destroy ")) << watch->out();
        auto maps = lines_with(watch->out(), "map 0x");
        ASSERT_GE(maps.size(), 2u) << watch->out();
        EXPECT_NE(maps[0].find(" 620x380"), std::string::npos) << watch->out();  // the splash first
        std::string splash = maps[0].substr(4, maps[0].find(' ', 4) - 4);
        EXPECT_NE(watch->out().find("destroy " + splash + "\n"), std::string::npos) << watch->out();
    }
    std::string game_window() const {
        for (const auto& l : lines_with(watch->out(), "map 0x")) {
            if (l.find(" 1280x720") != std::string::npos) return l.substr(4, l.find(' ', 4) - 4);
        }
        return "?";
    }

    // A stand-in Discord app, in a runtime folder of its own, for the client
    // started next, which gets an application id.
    DiscordStandin& with_discord() {
        runtime_dir = std::make_unique<TempDir>();
        ::chmod(runtime_dir->path().c_str(), 0700);
        discord_app = std::make_unique<DiscordStandin>(runtime_dir->path() / "discord-ipc-0");
        h.set_env("XDG_RUNTIME_DIR", runtime_dir->path().string());
        h.set_env("VEXA_DISCORD_CLIENT_ID", "123456789012345678");
        return *discord_app;
    }

    ClientHarness h;
    std::unique_ptr<Site> site;
    std::unique_ptr<Process> client;
    std::unique_ptr<Process> watch;
    std::unique_ptr<TempDir> runtime_dir;
    std::unique_ptr<DiscordStandin> discord_app;
};

}  // namespace quarnel::testing
