// What the relay's message handling reaches outside itself, for the fuzzing
// build: the token rotation and the tray's refresh of relay control, and the
// application context's version.
#include "config/config.h"
#include "relay/mod.h"

namespace quarnel::relay {

Relay& R = *new Relay;

void replace_token(const std::string& token) {
    std::lock_guard l(R.token_mutex);
    R.token = token;
}

void notify_changed(platform::App&) {}

}  // namespace quarnel::relay

namespace quarnel::config {

const Context& context() {
    static const Context c = [] {
        Context built;
        built.version = *Version::parse("1.41.1+4");
        return built;
    }();
    return c;
}

}  // namespace quarnel::config
