// Request arguments: the tokenizer of a request's argument text, the IPv4
// socket address and number rules, and the text helpers for untrusted bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main.h"

namespace quarnel::keltrim::args {

// An IPv4 socket address as requests carry it: "a.b.c.d:port".
struct SocketAddrV4 {
    std::array<uint8_t, 4> octets{};
    uint16_t port = 0;

    // The address as one number in host order, first octet most significant.
    uint32_t ip_number() const {
        return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) |
               uint32_t{octets[3]};
    }
    std::string to_string() const;
    bool operator==(const SocketAddrV4&) const = default;
};

// Four decimal octets (0-255, one to three digits, no leading zero except the
// octet 0 itself), a colon and a decimal port 0-65535 (leading zeros allowed),
// nothing else.
std::optional<SocketAddrV4> parse_socket_addr_v4(std::string_view text);

// One or more decimal digits (leading zeros allowed) with a value 0-65535.
std::optional<uint16_t> parse_port(std::string_view text);

// An optional sign and one or more digits within the signed 32-bit range.
std::optional<int32_t> parse_i32(std::string_view text);

// An optional "+" and one or more digits within the unsigned 32-bit range.
std::optional<uint32_t> parse_u32(std::string_view text);

// The separators of request arguments: space, tab, line feed, form feed,
// carriage return (not the vertical tab).
constexpr bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Takes tokens from the left of a request's argument text, one at a time.
class Args {
public:
    explicit Args(std::string_view rest) : rest_(rest) {}

    // The next token, or none when the text is used up.
    std::optional<std::string_view> next_token();

    std::expected<std::string_view, BrokerError> next(std::string_view field);
    std::expected<SocketAddrV4, BrokerError> next_addr(std::string_view field);
    std::expected<int32_t, BrokerError> parse(std::string_view field);

private:
    std::string_view rest_;
};

// Splits a request into its command word and argument text: the word ends at
// the first Unicode White_Space character, which is dropped; with none, the
// whole text is the word. `text` must be valid UTF-8.
std::pair<std::string_view, std::string_view> split_command(std::string_view text);

// None when `bytes` is valid UTF-8, else the decoding error's text
// ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 5").
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes);

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::span<const uint8_t> bytes);

// A text for a log line or a reply: in double quotes, with backslash escapes
// for double quotes, backslashes and control characters. When the result
// would pass `max_size` bytes, the text is cut at a character boundary so
// that it fits (closing quote included).
std::string quoted(std::string_view text, size_t max_size = std::string::npos);

inline std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view text_of(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace quarnel::keltrim::args
