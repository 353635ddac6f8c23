// Our window framework: a thin layer over GtkApplication.
//
// The application handle owns the event loop on the main thread, the windows
// (addressed by label), the managed state, the application's events and the
// desktop plug-ins (single-instance guard, logging, opener, deep links).
// Everything that touches a window runs on the event-loop thread; other
// threads hand work over with App::post.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/app_info.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;
typedef struct _GSource GSource;

namespace quarnel::platform {

class App;
class Window;
class WebView;

// The exit code of the framework's own restart request.
inline constexpr int kRestartExitCode = 2147483647;

// What a restart starts instead when the program it names cannot be started:
// the program, and settings of the environment it gets besides the
// program's own.
struct RestartInstead {
    std::filesystem::path program;
    std::vector<std::pair<std::string, std::string>> env;
};
// Given the errno of the failed start; none: the restart has failed.
using RestartFallback = std::function<std::optional<RestartInstead>(int error)>;

struct ExitRequest {
    std::optional<int> code;  // none when the last window has closed
    bool refused = false;
    void refuse() { refused = true; }
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind;
    ExitRequest* request = nullptr;  // ExitRequested only
};

enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    // The window manager has put the window on screen.
    Shown,
    // The window manager has confirmed a change of the window's fullscreen
    // state.
    FullscreenChanged,
};

struct WindowEvent {
    WindowEventKind kind;
    bool refused = false;
    void refuse_close() { refused = true; }
};

// The application's shared state, held by the framework for the whole run
// and reached through the handle; the application defines what it holds.
struct ManagedState {
    virtual ~ManagedState() = default;
};

using SecondInstanceFn = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using WindowEventFn = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventFn = std::function<void(App&, RunEvent&)>;
using SetupFn = std::function<std::expected<void, std::string>(App&)>;

// The framework's configuration, in the order it is applied.
struct Builder {
    AppInfo info;
    // Plug-in single-instance guard: a later launch hands its command line
    // (program path first) and working directory to this callback, links
    // and all (the deep-link component then announces none of them).
    SecondInstanceFn second_instance;
    // Runs once the guard has let this launch go on, before logging starts.
    std::function<void()> on_primary;
    // Plug-in logging; the file is "<name>" in the application log folder.
    std::optional<log::Config> logging;
    std::string log_file_name;
    bool opener = false;
    // Plug-in deep link: the links of this launch's command line, and an
    // event "deep-link://new-url" for a link of a later launch when there
    // is no second-instance callback.
    bool deep_link = false;
    bool updater = false;
    WindowEventFn window_event;
    std::shared_ptr<ManagedState> state;
    SetupFn setup;
};

struct WindowOptions {
    std::string label;
    std::string title;
    int width = 800, height = 600;  // inner size, logical pixels
    std::optional<std::pair<int, int>> min_size;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool decorations = true;
    bool visible = true;
    bool fullscreen = false;
    std::optional<std::string> background_color;  // "#rrggbb"
};

// A delayed call on the event loop (App::post_delayed). Dropping the handle
// leaves the call pending; cancel() stops it if it has not run yet.
class Timer {
public:
    Timer() = default;
    explicit Timer(GSource* source);  // takes a reference
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // Callable from any thread; nothing once the call has run.
    void cancel();
    // The call has neither run nor been cancelled.
    bool pending() const;

private:
    GSource* source_ = nullptr;
};

class Window {
public:
    Window(App& app, std::string label, GtkWindow* window);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }
    GtkWindow* gtk() const { return window_; }
    App& app() const { return app_; }

    void show();
    void hide();
    // Asks the window to close: the window-event handler may refuse. A
    // window that has never been shown cannot be asked: destroy it.
    void close();
    // Destroys the window at once, without asking the window-event handler
    // (the Destroyed event follows).
    void destroy();
    // Makes the window a dialog of the parent (transient for it): the window
    // manager keeps it above the parent, also a fullscreen one. Null: no
    // parent. The link goes when the parent is destroyed.
    void set_parent(Window* parent);
    void focus();
    void minimize();
    void unminimize();
    bool is_visible() const;
    // The fullscreen state the window is in, or the one it was last asked
    // for while the window manager has not confirmed that change yet. A
    // change the manager has not confirmed within kFullscreenConfirmWait
    // counts as refused: the confirmed state holds again.
    std::expected<bool, std::string> is_fullscreen() const;
    // Asks for the state (the window manager carries it out later).
    std::expected<void, std::string> set_fullscreen(bool on);
    static constexpr std::chrono::milliseconds kFullscreenConfirmWait{2000};
    // Starts a move drag with the mouse button last pressed in the window.
    std::expected<void, std::string> start_dragging();

    // The web view shown in the window; null for a plain window.
    WebView* webview() const { return webview_.get(); }
    void set_webview(std::unique_ptr<WebView> view);

    // The last button press seen in the window (for drags).
    void note_button_press(unsigned button, double root_x, double root_y, unsigned time);

private:
    friend class App;
    App& app_;
    std::string label_;
    GtkWindow* window_;
    std::unique_ptr<WebView> webview_;
    bool fullscreen_ = false;
    // The last fullscreen change asked for, until the window manager
    // confirms it; `until` is on the monotonic clock (microseconds).
    struct FullscreenWish {
        bool on;
        std::int64_t until;
    };
    std::optional<FullscreenWish> fullscreen_wish_;
    struct Press {
        unsigned button;
        double x, y;
        unsigned time;
    };
    std::optional<Press> last_press_;
};

class App {
public:
    // Builds the framework, and runs the event loop with the run-event
    // handler until the program exits. Never returns: the process ends with
    // the exit code of the request that went ahead (a second launch ends here
    // with status 0 after handing over its command line).
    [[noreturn]] static void run(int argc, char** argv, Builder builder, RunEventFn run_event);

    // A handle for tests of code that takes one. Without a loop every post
    // fails; with TestLoop::Iterated the test iterates the default main
    // context itself, and posted work and timers run then.
    enum class TestLoop { None, Iterated };
    static std::unique_ptr<App> for_tests(Builder builder, std::vector<std::string> args = {},
                                          TestLoop loop = TestLoop::None, RunEventFn run_event = nullptr);

    // The running application, or null.
    static App* current();

    ~App();

    const AppInfo& info() const { return builder_.info; }
    const std::vector<std::string>& args() const { return args_; }

    // Queues work for a later turn of the event loop, also when called on
    // the loop's own thread; callable from any thread. Fails once the loop
    // has ended (or before it exists).
    std::expected<void, std::string> post(std::function<void()> work);
    // Runs the work on the event loop once the delay has passed; otherwise
    // as post. Work still pending when the handle goes is dropped unrun.
    std::expected<Timer, std::string> post_delayed(std::chrono::milliseconds delay, std::function<void()> work);

    // Window, web-view and tray calls belong to the event-loop thread (the
    // thread that built the handle); a call from another thread is a fatal
    // error.
    void check_loop_thread(std::source_location where = std::source_location::current()) const;

    // Asks to end the program with the code; the run-event handler may refuse.
    void exit(int code);
    // The framework's restart: an exit request with kRestartExitCode; when it
    // goes ahead the program starts again with its original arguments: the
    // running program's own file, or the program given (the client of an
    // update installed meanwhile, since /proc/self/exe still names the old
    // one). When that program cannot be started, the fallback (run on the
    // main thread, after the event loop has ended) may name another.
    void restart(std::optional<std::filesystem::path> program = std::nullopt, RestartFallback fallback = {});

    // Windows by label (event-loop thread only).
    Window* window(std::string_view label) const;
    // Whether any window of the program is visible (event-loop thread only).
    bool any_window_visible() const;
    std::expected<Window*, std::string> create_window(const WindowOptions& options);

    // The managed state; null when the builder gave none.
    ManagedState* state() const { return builder_.state.get(); }

    // Application events (deep-link://new-url): listeners run on the thread
    // that emits.
    void listen(const std::string& event, std::function<void(const std::string& payload)> handler);
    void emit(const std::string& event, const std::string& payload);

    // Per-user folders named by the identifier.
    std::optional<std::filesystem::path> config_dir() const;
    std::optional<std::filesystem::path> data_dir() const;
    std::optional<std::filesystem::path> log_dir() const;

    // Deep-link component: links taken from the command line at start (one
    // link when the program got exactly one argument and it is a URL with a
    // configured scheme).
    std::vector<std::string> deep_link_start_links() const;
    std::vector<std::string> deep_link_links_in(const std::vector<std::string>& args) const;

    GtkApplication* gtk() const { return gtk_; }

    // Called by Window.
    void window_close_requested(Window& w, bool& refuse);
    void window_destroyed(Window& w);
    // Any other event of the window, for the window-event handler.
    void window_event(Window& w, WindowEventKind kind);

private:
    App(Builder builder, std::vector<std::string> args);
    void request_exit(std::optional<int> code);
    void run_setup();
    void handle_command_line(std::vector<std::string> args, std::string cwd, bool remote);

    Builder builder_;
    std::vector<std::string> args_;
    RunEventFn run_event_;
    GtkApplication* gtk_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::mutex listeners_mutex_;
    std::multimap<std::string, std::function<void(const std::string&)>> listeners_;
    bool setup_done_ = false;
    bool exiting_ = false;
    std::optional<int> exit_code_;
    bool restart_ = false;
    std::optional<std::filesystem::path> restart_program_;
    RestartFallback restart_fallback_;

    GSource* attach(GSource* source, std::function<void()> work);
    void forget(GSource* source);

    std::atomic<bool> loop_alive_{false};
    std::thread::id loop_thread_ = std::this_thread::get_id();
    std::mutex sources_mutex_;
    std::set<GSource*> sources_;  // posted work not yet run
    friend class Window;
};

}  // namespace quarnel::platform
