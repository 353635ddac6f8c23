// The update check at start-up.
#pragma once

#include <functional>

namespace quarnel::platform {
class App;
}

namespace quarnel::updates {

// Starts the update check; `settled` runs once it has ended without an
// install (or was skipped), which lets the game window open.
void check_in_background(platform::App& app, std::function<void(platform::App&)> settled);

}  // namespace quarnel::updates
