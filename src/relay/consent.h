// Relay consent: the consent record and the consent window.
#pragma once

#include <atomic>

namespace quarnel::platform {
class App;
}

namespace quarnel::relay::consent {

enum class Decision { Allowed, Denied, Ask };

// Set when the consent page has answered; read and cleared when the consent
// window goes.
extern std::atomic<bool> ANSWERED;

Decision decision();

// Opens the consent window.
void show(platform::App& app);

}  // namespace quarnel::relay::consent
