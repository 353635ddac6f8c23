// A small program on our window framework, driven by the framework tests:
// PROBE_SCENARIO names a scenario; the program prints what the framework
// reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/config.h"
#include "platform/app.h"

using namespace quarnel;
using platform::App;

namespace {

std::string scenario;
int exit_requests = 0;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_run_event(App& app, platform::RunEvent& ev) {
    (void)app;
    if (ev.kind == platform::RunEventKind::ExitRequested) {
        ++exit_requests;
        say("exit requested " + (ev.request->code ? std::to_string(*ev.request->code) : std::string("none")));
        if (scenario == "refuse-once" && exit_requests == 1) ev.request->refuse();
    } else if (ev.kind == platform::RunEventKind::Exit) {
        say("exit");
    }
}

void on_window_event(App& app, platform::Window& w, platform::WindowEvent& ev) {
    if (ev.kind == platform::WindowEventKind::CloseRequested) {
        say("close requested " + w.label());
        if (scenario == "refuse-close" && w.label() == "game") {
            ev.refuse_close();
            w.hide();
            app.post([&app] {
                platform::Window* g = app.window("game");
                say(std::string("game still there: ") + (g ? "yes" : "no") +
                    ", visible: " + (g && g->is_visible() ? "yes" : "no"));
                app.exit(0);
            });
        }
    } else if (ev.kind == platform::WindowEventKind::Destroyed) {
        say("destroyed " + w.label());
    }
}

std::expected<void, std::string> setup(App& app) {
    say("setup");
    platform::WindowOptions o;
    o.label = "game";
    o.title = "probe";
    o.width = 200;
    o.height = 100;
    auto w = app.create_window(o);
    if (!w) return std::unexpected(w.error());
    if (auto again = app.create_window(o); !again) say("duplicate label: " + again.error());

    if (scenario == "exit-code" || scenario == "refuse-once") {
        // A post from another thread (joined here, so that it never outlives
        // the application), then a second request from a timer on the loop.
        std::thread([&app] { (void)app.post([&app] { app.exit(7); }); }).join();
        (void)app.post_delayed(std::chrono::milliseconds(200), [&app] { app.exit(3); });
    } else if (scenario == "last-window" || scenario == "refuse-close") {
        app.post([&app] { app.window("game")->close(); });
    } else if (scenario == "restart") {
        const char* round = std::getenv("PROBE_ROUND");
        if (!round) {
            setenv("PROBE_ROUND", "2", 1);
            app.post([&app] { app.restart(); });
        } else {
            say("second round");
            app.post([&app] { app.exit(5); });
        }
    } else if (scenario == "restart-into") {
        // Another program in place of this one (an update installed meanwhile).
        app.post([&app] { app.restart(std::getenv("PROBE_PROGRAM")); });
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = std::getenv("PROBE_SCENARIO");
    if (!name) return 2;
    scenario = name;
    platform::Builder b;
    b.info = config::context().app_info();
    b.window_event = on_window_event;
    b.setup = setup;
    App::run(argc, argv, std::move(b), on_run_event);
}
