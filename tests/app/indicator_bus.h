// Holds back the answer to the tray-indicator library's own request for the
// session bus (indicator_bus.cpp says why).
#pragma once

#include <chrono>

namespace quarnel::testing {

// The library's next `calls` requests for the bus are answered `hold` late.
void hold_indicator_bus(int calls, std::chrono::milliseconds hold);

}  // namespace quarnel::testing
