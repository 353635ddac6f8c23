// What the window framework knows of the application it runs: its name and
// identifier, its deep-link schemes, the embedded pages it serves with their
// content-security policy, and the default window icon.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::platform {

// An embedded page asset, stored Brotli-compressed.
struct Asset {
    std::string_view key;  // "/index.html"
    std::string_view mime;
    std::span<const unsigned char> brotli;
    std::size_t size = 0;  // decoded size
};

struct Icon {
    std::span<const unsigned char> rgba;
    int width = 0, height = 0;
};

struct AppInfo {
    std::string name;        // "Quarnel": in start-up errors, the link handler's entry
    std::string identifier;  // the bus name and the per-user folders
    std::vector<std::string> deep_link_schemes;
    std::string csp;  // sent with every embedded page
    std::vector<Asset> assets;
    std::optional<Icon> default_window_icon;

    const Asset* asset(std::string_view key) const {
        for (const auto& a : assets)
            if (a.key == key) return &a;
        return nullptr;
    }
};

}  // namespace quarnel::platform
