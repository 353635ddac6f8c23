#include "steam.h"

namespace quarnel::steam {

void init(platform::App&) {}

void pair(platform::App&, const std::string&) {}

void prewarm(const std::string&) {}

}  // namespace quarnel::steam
