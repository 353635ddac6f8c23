#include "shell/state.h"

#include <utility>

namespace quarnel::state {

void AppState::set_pending_connect(deeplink::ConnectTarget target) {
    std::lock_guard lock(pending_connect_mutex);
    pending_connect = std::move(target);
}

std::optional<deeplink::ConnectTarget> AppState::take_pending_connect() {
    std::lock_guard lock(pending_connect_mutex);
    return std::exchange(pending_connect, std::nullopt);
}

void AppState::set_user_agent(std::string ua) {
    std::lock_guard lock(webview_user_agent_mutex);
    webview_user_agent = std::move(ua);
}

std::optional<std::string> AppState::user_agent() {
    std::lock_guard lock(webview_user_agent_mutex);
    return webview_user_agent;
}

AppState& of(platform::App& app) { return *static_cast<AppState*>(app.state()); }

}  // namespace quarnel::state
