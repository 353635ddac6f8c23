#include "app/lib.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/app.h"
#include "platform/desktop.h"
#include "relay/consent.h"
#include "relay/mod.h"
#include "services/crashlog.h"
#include "services/discord.h"
#include "services/updates.h"
#include "shell/boot.h"
#include "shell/bridge.h"
#include "shell/deeplink.h"
#include "shell/game.h"
#include "shell/state.h"
#include "shell/tray.h"
#include "steam/steam.h"

namespace quarnel {
namespace {

constexpr std::string_view kTarget = "quarnel_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::expected<config::Context, std::string> result = std::unexpected(std::string());
};

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it.
std::shared_ptr<const config::Context> build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            pthread_setname_np(pthread_self(), "generated conte");
            static_cast<ContextJob*>(p)->result = config::build_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::fflush(stderr);
        std::_Exit(101);
    }
    pthread_join(tid, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "%s\n", job.result.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::make_shared<const config::Context>(std::move(*job.result));
}

}  // namespace

void install_upcalls() {
    steam::set_on_change([](platform::App& app) { tray::refresh(app); });
    relay::set_on_change([](platform::App& app) { tray::refresh(app); });
    bridge::set_game_hooks({
        .maybe_launch = [](platform::App& app) { game::maybe_launch(app); },
        .hide_to_tray = [](platform::App& app) { game::hide_to_tray(app, app.window("game")); },
    });
    deeplink::set_connect_handler(
        [](platform::App& app, deeplink::ConnectTarget target) { game::connect(app, std::move(target)); });
    updates::set_hooks({
        // The splash belongs to the event loop: the status line goes there,
        // kept to be shown over the page's own once it reports ready.
        .set_status =
            [](platform::App& app, const std::string& text) {
                (void)app.post([&app, text] { boot::show_update_status(app, text); });
            },
        .end_status =
            [](platform::App& app) { (void)app.post([&app] { boot::show_update_status(app, std::nullopt); }); },
        .settle = [](platform::App& app) { return state::of(app).updates_settled.exchange(true); },
        .maybe_launch = [](platform::App& app) { game::maybe_launch(app); },
        .restart =
            [](platform::App& app, const std::filesystem::path& program, platform::RestartFallback fallback) {
                (void)app.post([&app, program, fallback] { app.restart(program, fallback); });
            },
    });
}

void run(int argc, char** argv) {
    auto context = build_context_on_thread();
    config::install(context);
    crashlog::init(context->version.to_string());
    install_upcalls();
    bool has_update_key = context->has_update_pubkey();

    platform::Builder builder;
    builder.info = context->app_info();
    builder.second_instance = lib::on_second_instance;
    builder.on_primary = [] {
        lib::install_exit_signals(*platform::App::current());
        crashlog::init_running();
    };
    builder.logging = log::Config{};
    builder.log_file_name = "quarnel.log";
    builder.opener = true;
    builder.deep_link = true;
    builder.updater = has_update_key;
    builder.window_event = lib::on_window_event;
    builder.state = std::make_shared<state::AppState>();
    builder.setup = [has_update_key](platform::App& app) { return lib::setup(app, has_update_key); };
    platform::App::run(argc, argv, std::move(builder), lib::on_run_event);
}

namespace lib {

std::expected<void, std::string> setup(platform::App& app, bool has_update_key) {
    const auto& ctx = config::context();
    log::info(kTarget, "Quarnel {} starting; origin {}", ctx.version.to_string(), config::origin());
    crashlog::start_upload();

    platform::desktop::register_schemes_in_background(app, ctx.deep_link_schemes(), [](const std::string& e) {
        log::warn(kTarget, "could not register the deep link schemes: {}", e);
    });

    app.listen("deep-link://new-url", [&app](const std::string& payload) { deeplink::on_new_url_event(app, payload); });

    // The command line after the program path, as handle_urls reads it.
    const auto& args = app.args();
    if (args.size() > 1) deeplink::handle_urls(app, std::vector<std::string>(args.begin() + 1, args.end()));

    if (auto links = app.deep_link_start_links(); !links.empty()) deeplink::handle_urls(app, links);

    steam::init(app);
    relay::init(app);
    discord::init();

    if (auto r = boot::create(app); !r) return r;
    game::start_page_process();

    if (relay::consent::decision(app).must_ask) relay::consent::show(app);

    if (has_update_key) {
        updates::check_in_background(app);
    } else {
        log::info(kTarget, "no updater public key in this build - skipping update check");
        state::of(app).updates_settled.store(true);
        game::maybe_launch(app);
    }
    return {};
}

void on_run_event(platform::App& app, platform::RunEvent& event) {
    switch (event.kind) {
        case platform::RunEventKind::ExitRequested: {
            if (event.request->code == platform::kRestartExitCode) break;
            if (tray::stays_resident(app)) {
                log::info(kTarget, "staying resident (Steam relay / volunteer relay); quit from the tray icon");
                event.request->refuse();
            }
            break;
        }
        case platform::RunEventKind::Exit: {
            crashlog::clean_exit();
            updates::on_exit();
            if (discord::started()) {
                // The presence is cleared in Discord before the process ends,
                // unless the worker takes longer than this.
                auto [tx, rx] = chan::channel<std::monostate>();
                discord::send(discord::cmd::Shutdown{std::move(tx)});
                rx.recv_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500000000));
            }
            break;
        }
        case platform::RunEventKind::Ready: break;
    }
}

void on_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::CloseRequested && window.label() == "game") {
        if (tray::stays_resident(app)) {
            event.refuse_close();
            game::hide_to_tray(app, &window);
        }
    } else if (event.kind == platform::WindowEventKind::Destroyed) {
        if (window.label() == "relay-consent") relay::consent::on_closed(app);
        // A window that went may have been the user's last way back: the
        // tray looks once it is gone (not when the program is ending, and
        // the loop with it).
        (void)app.post([&app] { tray::apply(app); });
    } else if (event.kind == platform::WindowEventKind::Shown && window.label() == "game") {
        // The question stays in front of the game while it is open.
        relay::consent::keep_in_front(app);
    }
}

void on_second_instance(platform::App& app, std::vector<std::string> args, std::string /*cwd*/) {
    log::info(kTarget, "second instance: {}", text::debug_list(args));
    platform::Window* w = app.window("game");
    if (!w) w = app.window("boot");
    if (w) {
        w->unminimize();
        w->focus();
    }
    deeplink::handle_urls(app, args);
}

namespace {

constexpr std::array kExitSignals = {SIGTERM, SIGINT, SIGHUP};

struct ExitSignals {
    platform::App* app = nullptr;
    std::array<guint, kExitSignals.size()> sources{};
};
ExitSignals g_exit_signals;

gboolean on_exit_signal(gpointer data) {
    auto index = static_cast<std::size_t>(GPOINTER_TO_SIZE(data));
    int signum = kExitSignals[index];
    const char* name = sigabbrev_np(signum);
    log::info(kTarget, "SIG{} received - quitting", name ? name : "?");
    // From now on the signals have their default action again, so that a
    // second one ends the program even when the clean exit hangs. (GLib
    // puts the default back when the last watch of a signal goes.)
    for (std::size_t i = 0; i < kExitSignals.size(); ++i) {
        if (i != index && g_exit_signals.sources[i] != 0) g_source_remove(g_exit_signals.sources[i]);
        g_exit_signals.sources[i] = 0;
    }
    for (int s : kExitSignals) ::signal(s, SIG_DFL);
    tray::quit(*g_exit_signals.app);
    return G_SOURCE_REMOVE;
}

}  // namespace

void install_exit_signals(platform::App& app) {
    g_exit_signals.app = &app;
    for (std::size_t i = 0; i < kExitSignals.size(); ++i)
        g_exit_signals.sources[i] = g_unix_signal_add(kExitSignals[i], on_exit_signal, GSIZE_TO_POINTER(i));
}

}  // namespace lib
}  // namespace quarnel
