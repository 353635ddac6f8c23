#include "shell/tray.h"

namespace quarnel::tray {

void refresh(platform::App&) {}

}  // namespace quarnel::tray
