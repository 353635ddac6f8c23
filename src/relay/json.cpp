#include "relay/json.h"

namespace quarnel::relay {

std::optional<nlohmann::json> parse_json(std::string_view text, std::set<std::string>* duplicates) {
    using nlohmann::json;
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // nlohmann's reader takes a NUL byte for the end of its input and would
    // read "{...}" NUL "more" as the object alone. A raw NUL is JSON nowhere,
    // not even inside a string.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    bool too_deep = false;
    std::set<std::string> top_keys;
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth > kMaxJsonDepth) too_deep = true;
        if (event == json::parse_event_t::key && depth == 1 && duplicates) {
            std::string key = parsed.get<std::string>();
            if (!top_keys.insert(key).second) duplicates->insert(std::move(key));
        }
        // Past the depth limit nothing more is kept.
        return !too_deep;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace quarnel::relay
