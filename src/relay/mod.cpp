#include "relay/mod.h"

namespace quarnel::relay {

void init(platform::App&) {}

bool any_resident() { return false; }

void set_allowed(platform::App&, bool) {}

}  // namespace quarnel::relay
