// The boot splash: a small frameless window showing the embedded page that
// probes the game site.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarnel::platform {
class App;
}

namespace quarnel::boot {

// Builds the splash window "boot".
std::expected<void, std::string> create(platform::App& app);

}  // namespace quarnel::boot
