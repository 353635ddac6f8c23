// Start-up, the setup step, and the handlers through which the window
// framework reports run events, window events and later launches.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quarnel::platform {
class App;
struct RunEvent;
struct WindowEvent;
class Window;
}  // namespace quarnel::platform

namespace quarnel {

// Builds the application context, sets up the crash log, configures and runs
// the window framework. Does not return.
[[noreturn]] void run(int argc, char** argv);

// Installs the calls that go from the subsystems up to the shell (the tray's
// refresh, connect targets into the game window). run does it first.
void install_upcalls();

namespace lib {

std::expected<void, std::string> setup(platform::App& app, bool has_update_key);
void on_run_event(platform::App& app, platform::RunEvent& event);
void on_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event);
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

// SIGTERM (the desktop ending the session), SIGINT and SIGHUP are the
// tray's Quit (tray::quit, the one clean quit), handled on the event loop
// instead of ending the program unclean; a second one ends it at once, as
// the signal's default does. Called once, on the event-loop thread, before
// the loop runs.
void install_exit_signals(platform::App& app);

}  // namespace lib
}  // namespace quarnel
