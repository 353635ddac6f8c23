// The game window: launch, start URL, reveal, connect targets, fullscreen.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "deeplink.h"
#include "platform/url.h"

namespace quarnel::platform {
class App;
}

namespace quarnel::game {

// Launches the game window once the splash is ready and updates are settled.
void maybe_launch(platform::App& app);

// Sends the game window to the play page for the target, or keeps the target
// for the launch when the window does not exist.
void connect(platform::App& app, deeplink::ConnectTarget target);

// Posts work to the event loop from a short-lived thread, so that it runs on
// a later turn of the loop even when called on the event-loop thread.
void defer_to_event_loop(platform::App& app, std::function<void()> work);

}  // namespace quarnel::game
