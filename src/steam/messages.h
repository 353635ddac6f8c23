// What the Steam link reads from outside: the central service's messages
// (JSON objects told apart by their "t" member) with the ticket request
// they carry, and the stored pairing token file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarnel::steam {

namespace msg {
struct Ready {};     // the pairing is accepted
struct Draining {};  // the service goes away: reconnect
struct BrokerToken {
    std::optional<std::string> token;  // the rotated pairing token, none without a text
};
struct TicketRequest {
    std::string id;      // never empty
    std::string server;  // empty when missing or not a text
    std::int32_t challenge = 0;
    std::string steamid = "0";
    std::uint8_t secure = 0;  // 0 or 1
    std::optional<std::string> gamedir;
};
struct Other {};  // anything else: passed over
}  // namespace msg
using Message = std::variant<msg::Other, msg::Ready, msg::Draining, msg::BrokerToken, msg::TicketRequest>;

// Reads one text message. Not JSON, not an object, no text "t", an unknown
// type, or a ticket request without a non-empty text "id" is Other.
Message parse_message(std::string_view text);

// The pairing token a token file holds: its text without surrounding white
// space; none when it is not UTF-8 or empty.
std::optional<std::string> read_stored_token(std::string_view contents);

}  // namespace quarnel::steam
