// Desktop integration: the opener (URLs to the system's default handler) and
// the registration of deep-link schemes with the desktop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarnel::platform {
class App;
}

namespace quarnel::platform::desktop {

// Opens the URL with the handler the desktop has for its scheme (GIO); no
// shell is involved.
std::expected<void, std::string> open_url(const std::string& url);

// The desktop entry through which the desktop starts the client for a link.
std::filesystem::path handler_entry_path(const std::string& identifier);
std::string handler_entry_id(const std::string& identifier);
std::string handler_entry_text(const std::string& name, const std::filesystem::path& program,
                               const std::vector<std::string>& schemes);

// Registers one scheme: the handler entry lists it, and the desktop's default
// handler for x-scheme-handler/<scheme> is the entry (set with xdg-mime,
// started as an argument vector).
std::expected<void, std::string> register_scheme(const std::string& identifier, const std::string& name,
                                                 const std::string& scheme);

// Registers the schemes in order on a short-lived thread, so that start-up
// does not wait for the desktop tools; the first error stops the
// registration and is handed to on_error.
void register_schemes_in_background(App& app, std::vector<std::string> schemes,
                                    std::function<void(const std::string&)> on_error);

}  // namespace quarnel::platform::desktop
