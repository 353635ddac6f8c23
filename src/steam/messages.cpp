#include "steam/messages.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quarnel::steam {
namespace {

using nlohmann::json;

std::int32_t read_challenge(const json& req) {
    auto it = req.find("challenge");
    if (it == req.end() || !it->is_number_integer()) return 0;
    std::uint64_t bits;
    if (it->is_number_unsigned()) {
        std::uint64_t u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        bits = u;
    } else {
        bits = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

std::uint8_t read_secure(const json& req) {
    auto it = req.find("secure");
    if (it == req.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        std::uint64_t u = it->get<std::uint64_t>();
        return u >= 1 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 1 : 0;
    }
    return it->get<std::int64_t>() >= 1 ? 1 : 0;
}

std::optional<std::string> text_member(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Message parse_message(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return msg::Other{};
    auto type = text_member(j, "t");
    if (!type) return msg::Other{};
    if (*type == "ready") return msg::Ready{};
    if (*type == "draining") return msg::Draining{};
    if (*type == "broker_token") return msg::BrokerToken{text_member(j, "token")};
    if (*type != "steam_ticket_req") return msg::Other{};
    auto id = text_member(j, "id");
    if (!id || id->empty()) return msg::Other{};
    return msg::TicketRequest{std::move(*id),    text_member(j, "server").value_or(""),
                              read_challenge(j), text_member(j, "steamid").value_or("0"),
                              read_secure(j),    text_member(j, "gamedir")};
}

std::optional<std::string> read_stored_token(std::string_view contents) {
    if (!text::is_valid_utf8(contents)) return std::nullopt;
    std::string token(text::trim(contents));
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace quarnel::steam
