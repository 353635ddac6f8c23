// The tray icon shown while the client is resident.
#pragma once

namespace quarnel::platform {
class App;
}

namespace quarnel::tray {

// Brings the tray icon up to date on the event loop; callable from any thread.
void refresh(platform::App& app);

}  // namespace quarnel::tray
