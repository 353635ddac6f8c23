#include "services/updates.h"

#include "base/log.h"

namespace quarnel::updates {

// This build has no update check yet: it settles at once, as a build without
// a key does, so the game window is never held back.
void check_in_background(platform::App& app, std::function<void(platform::App&)> settled) {
    log::info("quarnel_lib::updates", "update check skipped: this build cannot install updates yet");
    settled(app);
}

}  // namespace quarnel::updates
