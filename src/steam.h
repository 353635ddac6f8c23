// The Steam link: pairing token, central broker session and ticket exchange.
#pragma once

namespace quarnel::platform {
class App;
}

namespace quarnel::steam {

// Token file path, sidecar lookup, stored token, and a start when paired.
void init(platform::App& app);

}  // namespace quarnel::steam
