#include "relay/consent.h"

namespace quarnel::relay::consent {

std::atomic<bool> ANSWERED{false};

Decision decision() { return Decision::Denied; }

void show(platform::App&) {}

}  // namespace quarnel::relay::consent
