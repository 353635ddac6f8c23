#include "game.h"

#include "platform/app.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "state.h"

namespace quarnel::game {
namespace {
constexpr std::string_view kTarget = "quarnel_lib::game";
}

void maybe_launch(platform::App& app) {
    auto& st = app.state<state::AppState>();
    if (!st.boot_ready.load() || !st.updates_settled.load()) return;
}

void connect(platform::App& app, deeplink::ConnectTarget target) {
    if (!app.window("game")) {
        app.state<state::AppState>().set_pending_connect(std::move(target));
        return;
    }
}

void defer_to_event_loop(platform::App& app, std::function<void()> work) {
    thread::spawn_detached_or_die(std::nullopt, [&app, work = std::move(work)]() mutable {
        if (auto r = app.post(std::move(work)); !r) {
            log::error(kTarget, "failed to defer work to the event loop: {}", r.error());
        }
    });
}

}  // namespace quarnel::game
