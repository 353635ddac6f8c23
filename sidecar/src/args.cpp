#include "args.h"

namespace quarnel::keltrim::args {

std::string SocketAddrV4::to_string() const {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]) + ":" + std::to_string(port);
}

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one octet from the front of `s`: one to three digits, no leading zero
// unless the octet is 0 itself, at most 255.
std::optional<uint8_t> take_octet(std::string_view& s) {
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n])) {
        if (n == 3) return std::nullopt;
        value = value * 10 + unsigned(s[n] - '0');
        ++n;
    }
    if (n == 0 || (n > 1 && s[0] == '0') || value > 255) return std::nullopt;
    s.remove_prefix(n);
    return uint8_t(value);
}

}  // namespace

std::optional<SocketAddrV4> parse_socket_addr_v4(std::string_view s) {
    SocketAddrV4 addr;
    for (int i = 0; i < 4; ++i) {
        auto octet = take_octet(s);
        if (!octet) return std::nullopt;
        addr.octets[i] = *octet;
        const char sep = i < 3 ? '.' : ':';
        if (s.empty() || s[0] != sep) return std::nullopt;
        s.remove_prefix(1);
    }
    auto port = parse_port(s);
    if (!port) return std::nullopt;
    addr.port = *port;
    return addr;
}

std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint32_t port = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + uint32_t(c - '0');
        if (port > 65535) return std::nullopt;
    }
    return uint16_t(port);
}

std::optional<int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t value = 0;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return int32_t(negative ? -value : value);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        if (value > 0xFFFFFFFFULL) return std::nullopt;
    }
    return uint32_t(value);
}

std::optional<std::string_view> Args::next_token() {
    size_t start = 0;
    while (start < rest_.size() && is_ascii_space(rest_[start])) ++start;
    if (start == rest_.size()) {
        rest_ = {};
        return std::nullopt;
    }
    size_t end = start;
    while (end < rest_.size() && !is_ascii_space(rest_[end])) ++end;
    std::string_view token = rest_.substr(start, end - start);
    rest_.remove_prefix(end);
    return token;
}

std::expected<std::string_view, BrokerError> Args::next(std::string_view field) {
    auto token = next_token();
    if (!token) return std::unexpected(BrokerError::invalid_args(field));
    return *token;
}

std::expected<SocketAddrV4, BrokerError> Args::next_addr(std::string_view field) {
    auto token = next(field);
    if (!token) return std::unexpected(token.error());
    auto addr = parse_socket_addr_v4(*token);
    if (!addr) return std::unexpected(BrokerError::parse(field));
    return *addr;
}

std::expected<int32_t, BrokerError> Args::parse(std::string_view field) {
    auto token = next(field);
    if (!token) return std::unexpected(token.error());
    auto value = parse_i32(*token);
    if (!value) return std::unexpected(BrokerError::parse(field));
    return *value;
}

namespace {

struct Utf8Step {
    bool ok;
    size_t len;  // ok: the character's length; else the invalid sequence's length (0: input ends inside it)
};

// Examines the character at the front of `b` (not empty).
Utf8Step utf8_step(std::span<const uint8_t> b) {
    const uint8_t first = b[0];
    if (first < 0x80) return {true, 1};
    size_t width;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (first >= 0xC2 && first <= 0xDF) {
        width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        width = 3;
        if (first == 0xE0) lo = 0xA0;
        if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        width = 4;
        if (first == 0xF0) lo = 0x90;
        if (first == 0xF4) hi = 0x8F;
    } else {
        return {false, 1};
    }
    for (size_t i = 1; i < width; ++i) {
        if (i >= b.size()) return {false, 0};
        const uint8_t c = b[i];
        const bool good = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!good) return {false, i};
    }
    return {true, width};
}

uint32_t decode(std::span<const uint8_t> b, size_t len) {
    switch (len) {
        case 1: return b[0];
        case 2: return (uint32_t(b[0] & 0x1F) << 6) | (b[1] & 0x3F);
        case 3: return (uint32_t(b[0] & 0x0F) << 12) | (uint32_t(b[1] & 0x3F) << 6) | (b[2] & 0x3F);
        default:
            return (uint32_t(b[0] & 0x07) << 18) | (uint32_t(b[1] & 0x3F) << 12) | (uint32_t(b[2] & 0x3F) << 6) |
                   (b[3] & 0x3F);
    }
}

constexpr bool is_unicode_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_command(std::string_view text) {
    auto b = bytes_of(text);
    size_t i = 0;
    while (i < b.size()) {
        Utf8Step step = utf8_step(b.subspan(i));
        if (!step.ok) break;  // not expected: callers pass valid text
        if (is_unicode_space(decode(b.subspan(i), step.len))) {
            return {text.substr(0, i), text.substr(i + step.len)};
        }
        i += step.len;
    }
    return {text, {}};
}

std::optional<std::string> utf8_error(std::span<const uint8_t> b) {
    size_t i = 0;
    while (i < b.size()) {
        Utf8Step step = utf8_step(b.subspan(i));
        if (!step.ok) {
            if (step.len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            return "invalid utf-8 sequence of " + std::to_string(step.len) + " bytes from index " + std::to_string(i);
        }
        i += step.len;
    }
    return std::nullopt;
}

std::string lossy(std::span<const uint8_t> b) {
    std::string out;
    out.reserve(b.size());
    size_t i = 0;
    while (i < b.size()) {
        Utf8Step step = utf8_step(b.subspan(i));
        if (step.ok) {
            out.append(reinterpret_cast<const char*>(b.data() + i), step.len);
            i += step.len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += step.len == 0 ? b.size() - i : step.len;
        }
    }
    return out;
}

std::string quoted(std::string_view text, size_t max_size) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex_escape = [](uint32_t c) {
        std::string e = "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned digit = (c >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                e += kHex[digit];
                started = true;
            }
        }
        return e + '}';
    };
    std::string out = "\"";
    auto b = bytes_of(text);
    size_t i = 0;
    while (i < b.size()) {
        Utf8Step step = utf8_step(b.subspan(i));
        std::string piece;
        size_t len = step.len;
        if (!step.ok) {  // callers pass valid text; show a stray byte rather than fail
            piece = hex_escape(b[i]);
            len = 1;
        } else {
            const uint32_t c = decode(b.subspan(i), step.len);
            switch (c) {
                case '"': piece = "\\\""; break;
                case '\\': piece = "\\\\"; break;
                case '\n': piece = "\\n"; break;
                case '\r': piece = "\\r"; break;
                case '\t': piece = "\\t"; break;
                case 0: piece = "\\0"; break;
                default:
                    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                        piece = hex_escape(c);
                    } else {
                        piece.assign(text.substr(i, step.len));
                    }
            }
        }
        if (max_size != std::string::npos && out.size() + piece.size() + 1 > max_size) break;
        out += piece;
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace quarnel::keltrim::args
