#include "services/updates.h"

namespace quarnel::updates {

void check_in_background(platform::App&) {}

}  // namespace quarnel::updates
