// The volunteer relay: control, state and status.
#pragma once

namespace quarnel::platform {
class App;
}

namespace quarnel::relay {

// Stored token, consent decision, and a start when relaying is allowed.
void init(platform::App& app);

// The client stays resident in the tray: the Steam link runs or relaying is
// allowed, and Quit has not been chosen.
bool any_resident();

// Records the user's choice and starts or stops relaying.
void set_allowed(platform::App& app, bool allowed);

}  // namespace quarnel::relay
