// The Steam link: pairing token, central broker session and ticket exchange.
#pragma once

#include <string>

namespace quarnel::platform {
class App;
}

namespace quarnel::steam {

// Token file path, sidecar lookup, stored token, and a start when paired.
void init(platform::App& app);

// The page handed over a pairing token (bridge command steam/pair).
void pair(platform::App& app, const std::string& token);

// Selects the Steam game directory ahead of a ticket request (bridge command
// steam/gamedir); the value is unchecked.
void prewarm(const std::string& game_dir);

}  // namespace quarnel::steam
