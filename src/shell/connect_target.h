// A connect target: a game server (and optionally a game) that a deep link
// asks the client to join, and the reading of the links that carry one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::deeplink {

struct ConnectTarget {
    std::string server;                   // host as written, ":", port in plain decimal
    std::optional<std::string> game_dir;  // "cstrike" or "svencoop"

    // "{server} ({game_dir})", or the server alone.
    std::string display() const;
    bool operator==(const ConnectTarget&) const = default;
};

// The target of a "vexa" or "quarnel" link, none when the text is no usable
// link.
std::optional<ConnectTarget> parse_connect_target(std::string_view text);

// One address written as host, ":" and port, checked and normalised.
std::optional<ConnectTarget> validated(std::string_view text);

// The links of a "deep-link://new-url" event (a JSON array of URL texts),
// each written back as the URL parser normalises it; none when the payload
// is not such an array.
std::optional<std::vector<std::string>> event_urls(std::string_view payload);

}  // namespace quarnel::deeplink
