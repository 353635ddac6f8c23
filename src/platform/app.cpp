#include "platform/app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/url.h"
#include "platform/webview.h"

namespace quarnel::platform {

namespace {

constexpr std::string_view kTarget = "quarnel_lib::platform";
App* g_app = nullptr;

// Work posted to the loop: it runs once, and its source is forgotten by the
// handle when the source goes (run, cancelled or dropped with the handle).
struct Work {
    App* app;
    GSource* source;
    std::function<void()> fn;
};

gboolean run_work(gpointer data) {
    auto* work = static_cast<Work*>(data);
    auto fn = std::move(work->fn);
    fn();
    return G_SOURCE_REMOVE;
}

void apply_background(GtkWidget* widget, const std::string& colour) {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "* { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

}  // namespace

// ---------------------------------------------------------------- Timer

Timer::Timer(GSource* source) : source_(g_source_ref(source)) {}

Timer::Timer(Timer&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        if (source_) g_source_unref(source_);
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

Timer::~Timer() {
    if (source_) g_source_unref(source_);
}

void Timer::cancel() {
    if (source_) g_source_destroy(source_);
}

bool Timer::pending() const { return source_ && !g_source_is_destroyed(source_); }

// ---------------------------------------------------------------- Window

Window::Window(App& app, std::string label, GtkWindow* window) : app_(app), label_(std::move(label)), window_(window) {}

Window::~Window() = default;

void Window::set_webview(std::unique_ptr<WebView> view) { webview_ = std::move(view); }

void Window::show() {
    app_.check_loop_thread();
    gtk_widget_show_all(GTK_WIDGET(window_));
}

void Window::hide() {
    app_.check_loop_thread();
    gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::close() {
    app_.check_loop_thread();
    gtk_window_close(window_);
}

void Window::destroy() {
    app_.check_loop_thread();
    gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::set_parent(Window* parent) {
    app_.check_loop_thread();
    gtk_window_set_transient_for(window_, parent ? parent->gtk() : nullptr);
}

void Window::focus() {
    app_.check_loop_thread();
    // Focusing never shows a window that is hidden (in the tray).
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
}

void Window::minimize() {
    app_.check_loop_thread();
    gtk_window_iconify(window_);
}

void Window::unminimize() {
    app_.check_loop_thread();
    gtk_window_deiconify(window_);
}

bool Window::is_visible() const {
    app_.check_loop_thread();
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

std::expected<bool, std::string> Window::is_fullscreen() const {
    app_.check_loop_thread();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return fullscreen_;
    bool confirmed = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // Two switches in quick succession (F11 twice) act on what was asked,
    // not on a confirmation still on its way; a manager that stays silent
    // past the wait has refused.
    if (fullscreen_wish_ && fullscreen_wish_->on != confirmed && g_get_monotonic_time() < fullscreen_wish_->until)
        return fullscreen_wish_->on;
    return confirmed;
}

std::expected<void, std::string> Window::set_fullscreen(bool on) {
    app_.check_loop_thread();
    if (on)
        gtk_window_fullscreen(window_);
    else
        gtk_window_unfullscreen(window_);
    fullscreen_ = on;
    fullscreen_wish_ =
        FullscreenWish{on, g_get_monotonic_time() + std::chrono::microseconds(kFullscreenConfirmWait).count()};
    return {};
}

void Window::note_button_press(unsigned button, double root_x, double root_y, unsigned time) {
    last_press_ = Press{button, root_x, root_y, time};
}

std::expected<void, std::string> Window::start_dragging() {
    app_.check_loop_thread();
    if (!last_press_) return std::unexpected(std::string("no mouse button is pressed"));
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), static_cast<gint>(last_press_->x),
                               static_cast<gint>(last_press_->y), last_press_->time);
    return {};
}

// ---------------------------------------------------------------- App

App::App(Builder builder, std::vector<std::string> args) : builder_(std::move(builder)), args_(std::move(args)) {}

App::~App() {
    // Only handles made for tests end: windows they still own go now, without
    // the window events (the handlers point at the wrappers), and each
    // wrapper after its widget.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, w] : windows) {
        g_signal_handlers_disconnect_by_data(w->gtk(), w.get());
        gtk_widget_destroy(GTK_WIDGET(w->gtk()));
    }
    // Work that has not run goes with the handle it would run against.
    std::set<GSource*> pending;
    {
        std::lock_guard lock(sources_mutex_);
        pending.swap(sources_);
    }
    for (GSource* s : pending) g_source_destroy(s);
    if (g_app == this) g_app = nullptr;
}

App* App::current() { return g_app; }

std::unique_ptr<App> App::for_tests(Builder builder, std::vector<std::string> args, TestLoop loop,
                                    RunEventFn run_event) {
    auto app = std::unique_ptr<App>(new App(std::move(builder), std::move(args)));
    app->run_event_ = std::move(run_event);
    app->loop_alive_.store(loop == TestLoop::Iterated);
    return app;
}

GSource* App::attach(GSource* source, std::function<void()> work) {
    auto* w = new Work{this, source, std::move(work)};
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source, run_work, w, +[](gpointer data) {
            auto* w = static_cast<Work*>(data);
            w->app->forget(w->source);
            delete w;
        });
    {
        std::lock_guard lock(sources_mutex_);
        sources_.insert(source);
    }
    g_source_attach(source, nullptr);
    return source;
}

void App::forget(GSource* source) {
    std::lock_guard lock(sources_mutex_);
    sources_.erase(source);
}

std::expected<void, std::string> App::post(std::function<void()> work) {
    if (!loop_alive_.load()) return std::unexpected(std::string("the event loop is not running"));
    g_source_unref(attach(g_idle_source_new(), std::move(work)));
    return {};
}

std::expected<Timer, std::string> App::post_delayed(std::chrono::milliseconds delay, std::function<void()> work) {
    if (!loop_alive_.load()) return std::unexpected(std::string("the event loop is not running"));
    auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
    GSource* source = attach(g_timeout_source_new(ms), std::move(work));
    Timer timer(source);
    g_source_unref(source);
    return timer;
}

void App::check_loop_thread(std::source_location where) const {
    if (std::this_thread::get_id() != loop_thread_) {
        fatal::fail("a window call was made off the event-loop thread", where);
    }
}

Window* App::window(std::string_view label) const {
    check_loop_thread();
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

bool App::any_window_visible() const {
    check_loop_thread();
    return std::ranges::any_of(windows_, [](const auto& entry) { return entry.second->is_visible(); });
}

std::expected<Window*, std::string> App::create_window(const WindowOptions& o) {
    check_loop_thread();
    if (windows_.contains(o.label)) return std::unexpected("a window with the label " + o.label + " already exists");
    // A handle made for tests has no GtkApplication: plain toplevels then.
    GtkWidget* widget = gtk_ ? gtk_application_window_new(gtk_) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return std::unexpected(std::string("the window could not be created"));
    GtkWindow* gw = GTK_WINDOW(widget);
    gtk_window_set_title(gw, o.title.c_str());
    gtk_window_set_default_size(gw, o.width, o.height);
    if (o.min_size) {
        GdkGeometry geo{};
        geo.min_width = o.min_size->first;
        geo.min_height = o.min_size->second;
        gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (!o.resizable) {
        gtk_widget_set_size_request(widget, o.width, o.height);
        gtk_window_set_resizable(gw, FALSE);
    }
    if (!o.maximizable) {
        // Tell the window manager to offer no maximise (minimise stays).
        g_signal_connect(widget, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             gdk_window_set_functions(gtk_widget_get_window(w),
                                                      static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE |
                                                                                 GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
                         }),
                         nullptr);
    }
    gtk_window_set_decorated(gw, o.decorations);
    if (o.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (o.background_color) apply_background(widget, *o.background_color);

    auto owned = std::make_unique<Window>(*this, o.label, gw);
    Window* w = owned.get();
    windows_.emplace(o.label, std::move(owned));

    g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<Window*>(data);
                         bool refuse = false;
                         w->app().window_close_requested(*w, refuse);
                         return refuse ? TRUE : FALSE;
                     }),
                     w);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* w = static_cast<Window*>(data);
                         w->app().window_destroyed(*w);
                     }),
                     w);
    g_signal_connect(widget, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                         auto* w = static_cast<Window*>(data);
                         w->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                         if (w->fullscreen_wish_ && w->fullscreen_wish_->on == w->fullscreen_)
                             w->fullscreen_wish_.reset();
                         if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
                             w->app().window_event(*w, WindowEventKind::FullscreenChanged);
                         return FALSE;
                     }),
                     w);
    g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<Window*>(data);
                         w->app().window_event(*w, WindowEventKind::Shown);
                         return FALSE;
                     }),
                     w);
    g_signal_connect(widget, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                         static_cast<Window*>(data)->note_button_press(e->button, e->x_root, e->y_root, e->time);
                         return FALSE;
                     }),
                     w);

    if (o.fullscreen) w->set_fullscreen(true);
    if (o.visible) w->show();
    return w;
}

void App::window_close_requested(Window& w, bool& refuse) {
    WindowEvent e{WindowEventKind::CloseRequested};
    if (builder_.window_event) builder_.window_event(*this, w, e);
    refuse = e.refused;
}

void App::window_event(Window& w, WindowEventKind kind) {
    WindowEvent e{kind};
    if (builder_.window_event) builder_.window_event(*this, w, e);
}

void App::window_destroyed(Window& w) {
    WindowEvent e{WindowEventKind::Destroyed};
    if (builder_.window_event) builder_.window_event(*this, w, e);
    auto it = windows_.find(w.label());
    if (it != windows_.end()) {
        // The GTK widget is already going; the wrapper goes with it.
        windows_.erase(it);
    }
    if (windows_.empty() && !exiting_) request_exit(std::nullopt);
}

void App::listen(const std::string& event, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace(event, std::move(handler));
}

void App::emit(const std::string& event, const std::string& payload) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard lock(listeners_mutex_);
        auto [a, b] = listeners_.equal_range(event);
        for (auto it = a; it != b; ++it) handlers.push_back(it->second);
    }
    for (auto& h : handlers) h(payload);
}

std::optional<std::filesystem::path> App::config_dir() const { return paths::app_config_dir(info().identifier); }
std::optional<std::filesystem::path> App::data_dir() const { return paths::app_data_dir(info().identifier); }
std::optional<std::filesystem::path> App::log_dir() const { return paths::app_log_dir(info().identifier); }

std::vector<std::string> App::deep_link_links_in(const std::vector<std::string>& args) const {
    if (args.size() != 2) return {};
    auto url = Url::parse(args[1]);
    if (!url) return {};
    for (const auto& scheme : info().deep_link_schemes) {
        if (url->scheme() == scheme) return {args[1]};
    }
    return {};
}

std::vector<std::string> App::deep_link_start_links() const { return deep_link_links_in(args_); }

void App::exit(int code) { request_exit(code); }

void App::restart(std::optional<std::filesystem::path> program, RestartFallback fallback) {
    if (exiting_) return;
    restart_program_ = std::move(program);
    restart_fallback_ = std::move(fallback);
    request_exit(kRestartExitCode);
}

void App::request_exit(std::optional<int> code) {
    if (exiting_) return;
    ExitRequest req{code};
    RunEvent ev{RunEventKind::ExitRequested, &req};
    if (run_event_) run_event_(*this, ev);
    if (req.refused) return;
    exiting_ = true;
    restart_ = code == kRestartExitCode;
    exit_code_ = restart_ ? 0 : code.value_or(0);
    RunEvent done{RunEventKind::Exit};
    if (run_event_) run_event_(*this, done);
    loop_alive_.store(false);
    if (gtk_) {
        g_application_release(G_APPLICATION(gtk_));
        g_application_quit(G_APPLICATION(gtk_));
    }
}

void App::run_setup() {
    if (setup_done_) return;
    setup_done_ = true;
    RunEvent ready{RunEventKind::Ready};
    if (run_event_) run_event_(*this, ready);
    if (builder_.setup) {
        if (auto r = builder_.setup(*this); !r) fatal::fail("error while running the setup step: " + r.error());
    }
}

void App::handle_command_line(std::vector<std::string> args, std::string cwd, bool remote) {
    if (!remote) {
        // This launch's own command line: the event loop is about to run.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                static_cast<App*>(data)->run_setup();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        return;
    }
    // The guard hands the later launch's command line, its links included, to
    // the second-instance callback. Without one, the deep-link component
    // announces a link that came with it; with one it stays silent, or each
    // link would be handled twice.
    if (builder_.second_instance) {
        builder_.second_instance(*this, std::move(args), std::move(cwd));
        return;
    }
    if (builder_.deep_link) {
        auto links = deep_link_links_in(args);
        if (!links.empty()) {
            std::string payload = "[";
            for (std::size_t i = 0; i < links.size(); ++i) payload += (i ? "," : "") + text::json_quote(links[i]);
            payload += "]";
            emit("deep-link://new-url", payload);
        }
    }
}

void App::run(int argc, char** argv, Builder builder, RunEventFn run_event) {
    auto* app = new App(std::move(builder), std::vector<std::string>(argv, argv + argc));
    app->run_event_ = std::move(run_event);
    g_app = app;

    const AppInfo& ctx = app->info();
    const std::string starting = "fatal error while starting the " + ctx.name + " client: ";
    app->gtk_ = gtk_application_new(ctx.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(
        app->gtk_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer data) -> int {
            auto* self = static_cast<App*>(data);
            gint n = 0;
            gchar** argv = g_application_command_line_get_arguments(cl, &n);
            std::vector<std::string> a(argv, argv + n);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(cl);
            self->handle_command_line(std::move(a), cwd ? cwd : "", g_application_command_line_get_is_remote(cl));
            return 0;
        }),
        app);

    // Plug-in single-instance guard.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app->gtk_), nullptr, &error)) {
        fatal::fail(starting + text::take_error(error));
    }
    if (g_application_get_is_remote(G_APPLICATION(app->gtk_))) {
        g_application_run(G_APPLICATION(app->gtk_), argc, argv);
        std::fflush(stdout);
        std::_Exit(0);
    }
    // Kept for the restart, which lets go of the bus name after the loop
    // has ended: the application is no longer registered then and has no
    // connection to give (asking is a GLib critical).
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app->gtk_));
    if (bus) g_object_ref(bus);
    bool unique = bus != nullptr;
    if (app->builder_.on_primary) app->builder_.on_primary();

    // Plug-in logging.
    if (app->builder_.logging) {
        log::Config cfg = *app->builder_.logging;
        auto dir = app->log_dir();
        if (!dir) fatal::fail(starting + "no log folder (HOME is not set)");
        cfg.file = *dir / app->builder_.log_file_name;
        if (auto r = log::init(cfg); !r) fatal::fail(starting + r.error());
    }
    if (!unique) {
        log::warn(kTarget, "no session bus: the single-instance guard is off, later launches run on their own");
    }

    if (const auto& icon = ctx.default_window_icon) {
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                 icon->height, icon->width * 4, nullptr, nullptr);
        gtk_window_set_default_icon(pb);
        g_object_unref(pb);
    }

    g_application_hold(G_APPLICATION(app->gtk_));
    app->loop_alive_.store(true);
    g_application_run(G_APPLICATION(app->gtk_), argc, argv);
    app->loop_alive_.store(false);

    int code = app->exit_code_.value_or(0);
    std::fflush(stdout);
    std::fflush(stderr);
    if (app->restart_) {
        // Let go of the bus name first, so the new process becomes the
        // primary instance instead of handing over to this one. GLib has
        // asked for that already when the loop ended, without waiting; the
        // answer to our own request comes after the bus has handled that.
        if (bus) {
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", ctx.identifier.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        // Another program (an update installed over this one) starts under
        // its own path, the arguments after the first unchanged.
        std::vector<std::string> args = app->args_;
        std::string program = "/proc/self/exe";
        if (app->restart_program_) {
            program = app->restart_program_->string();
            if (!args.empty()) args[0] = program;
        }
        int error = process::replace_with(program, args);
        if (app->restart_fallback_) {
            if (auto instead = app->restart_fallback_(error)) {
                if (!args.empty()) args[0] = instead->program.string();
                error = process::replace_with(instead->program.string(), args, instead->env);
            }
        }
        // In the log file too: standard error may lead nowhere.
        log::error(kTarget, "restart failed: {}", std::strerror(error));
        std::fprintf(stderr, "restart failed: %s\n", std::strerror(error));
        std::_Exit(1);
    }
    std::_Exit(code);
}

}  // namespace quarnel::platform
