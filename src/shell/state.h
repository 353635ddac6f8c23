// The shell's shared state: the values the splash, the bridge, the game
// window, the tray and the update check hand to one another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.h"
#include "shell/connect_target.h"

namespace quarnel::state {

struct AppState : platform::ManagedState {
    // The user agent the splash page reported.
    std::mutex webview_user_agent_mutex;
    std::optional<std::string> webview_user_agent;
    // A connect target waiting for the game window.
    std::mutex pending_connect_mutex;
    std::optional<deeplink::ConnectTarget> pending_connect;
    // Number of app-host navigations of the game window.
    std::atomic<std::uint64_t> nav_generation{0};
    std::atomic<bool> launched{false};
    std::atomic<bool> boot_ready{false};
    std::atomic<bool> updates_settled{false};
    // The update check's latest status line while it has one to show
    // (boot::show_update_status); event-loop thread only.
    std::optional<std::string> update_status;

    // Replaces (and discards) any earlier pending target.
    void set_pending_connect(deeplink::ConnectTarget target);
    std::optional<deeplink::ConnectTarget> take_pending_connect();

    void set_user_agent(std::string ua);
    std::optional<std::string> user_agent();
};

// The state the framework holds for this run.
AppState& of(platform::App& app);

}  // namespace quarnel::state
