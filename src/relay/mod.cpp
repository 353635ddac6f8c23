#include "relay/mod.h"

namespace quarnel::relay {

void init(platform::App&) {}

bool any_resident() { return false; }

void set_allowed(platform::App&, bool) {}

void pair(platform::App&, const std::string&) {}

void request_allow(platform::App&, bool) {}

std::string status_json() { return "{}"; }

void stop() {}

}  // namespace quarnel::relay
