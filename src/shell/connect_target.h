// A connect target: a game server (and optionally a game) that a deep link
// asks the client to join.
#pragma once

#include <optional>
#include <string>

namespace quarnel::deeplink {

struct ConnectTarget {
    std::string server;                   // host as written, ":", port in plain decimal
    std::optional<std::string> game_dir;  // "cstrike" or "svencoop"

    // "{server} ({game_dir})", or the server alone.
    std::string display() const;
    bool operator==(const ConnectTarget&) const = default;
};

}  // namespace quarnel::deeplink
