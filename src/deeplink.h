// Connect targets (a game server and optionally a game) carried by the
// "vexa" and "quarnel" deep links, and their handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::platform {
class App;
}

namespace quarnel::deeplink {

struct ConnectTarget {
    std::string server;                   // host as written, ":", port in plain decimal
    std::optional<std::string> game_dir;  // "cstrike" or "svencoop"

    // "{server} ({game_dir})", or the server alone.
    std::string display() const;
    bool operator==(const ConnectTarget&) const = default;
};

std::optional<ConnectTarget> parse_connect_target(std::string_view text);

// One address written as host, ":" and port, checked and normalised.
std::optional<ConnectTarget> validated(std::string_view text);

// Handles the first usable link of the list: to the game window once it has
// been launched, else kept as the pending connect target.
void handle_urls(platform::App& app, const std::vector<std::string>& urls);

// The listener of the deep-link component's "deep-link://new-url" event; the
// payload is a JSON array of URL texts.
void on_new_url_event(platform::App& app, const std::string& payload);

}  // namespace quarnel::deeplink
