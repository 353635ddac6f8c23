// Reading JSON from outside the program (files, the central service, the
// page's control channel): the text must be exactly one JSON value with
// white space around it, nested at most 128 levels deep, and must neither
// start with a byte order mark nor hold a NUL byte.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarnel::relay {

inline constexpr int kMaxJsonDepth = 128;

// The value, or none when the text is not such JSON. When asked for, the
// names of the outermost object's members that appear more than once are put
// into `duplicates` (the value keeps the last of them).
std::optional<nlohmann::json> parse_json(std::string_view text, std::set<std::string>* duplicates = nullptr);

}  // namespace quarnel::relay
