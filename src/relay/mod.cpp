#include "relay/mod.h"

#include "steam/steam.h"

namespace quarnel::relay {

void init(platform::App&) {}

// The relay's own half (allowed and not quitting) joins when the relay does.
bool any_resident() { return steam::STEAM.running.load() && !steam::STEAM.quitting.load(); }

void set_allowed(platform::App&, bool) {}

void pair(platform::App&, const std::string&) {}

void request_allow(platform::App&, bool) {}

std::string status_json() { return "{}"; }

void stop() {}

}  // namespace quarnel::relay
