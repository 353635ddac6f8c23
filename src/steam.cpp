#include "steam.h"

namespace quarnel::steam {

void init(platform::App&) {}

}  // namespace quarnel::steam
