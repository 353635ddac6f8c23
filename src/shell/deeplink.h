// Connect targets (a game server and optionally a game) carried by the
// "vexa" and "quarnel" deep links, and their handling.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/connect_target.h"

namespace quarnel::platform {
class App;
}

namespace quarnel::deeplink {

// Where a target goes once the game window has been launched (the game
// window's connect, installed at start-up).
using ConnectFn = std::function<void(platform::App&, ConnectTarget)>;
void set_connect_handler(ConnectFn handler);

// Handles the first usable link of the list: to the game window once it has
// been launched, else kept as the pending connect target.
void handle_urls(platform::App& app, const std::vector<std::string>& urls);

// The listener of the deep-link component's "deep-link://new-url" event; the
// payload is a JSON array of URL texts.
void on_new_url_event(platform::App& app, const std::string& payload);

}  // namespace quarnel::deeplink
