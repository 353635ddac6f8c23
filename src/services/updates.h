// The update check at start-up.
#pragma once

namespace quarnel::platform {
class App;
}

namespace quarnel::updates {

// Starts the update watchdog and the update task.
void check_in_background(platform::App& app);

}  // namespace quarnel::updates
