#include "base/url.h"

#include <glib.h>

#include <algorithm>

#include "base/text.h"

namespace quarnel {
namespace {

// The C0 controls and the blank, stripped from both ends of a URL (tabs and
// line breaks are dropped everywhere before).
constexpr std::string_view kC0AndSpace(
    "\0 "
    "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
    30);

bool is_web_scheme(std::string_view s) { return s == "http" || s == "https" || s == "ws" || s == "wss"; }

// The schemes browsers give special rules; in them a backslash before the
// query reads as a slash.
bool is_special_scheme(std::string_view s) { return is_web_scheme(s) || s == "ftp" || s == "file"; }

// The scheme at the start of the text (letters, digits, "+", "-", "." after a
// first letter, ended by ":"), lower-cased; empty when there is none.
std::string leading_scheme(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (g_ascii_isalnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
    if (i == 0 || i == text.size() || text[i] != ':' || !g_ascii_isalpha(text[0])) return {};
    return text::ascii_lower(text.substr(0, i));
}

bool forbidden_host_byte(unsigned char c) {
    switch (c) {
        case ' ':
        case '#':
        case '/':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case ']':
        case '%':
        case ';':
        case '\\':
        case '^':
        case '|':
        case '"':
        case '`':
        case '{':
        case '}': return true;
        default: return c < 0x20 || c == 0x7f;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> dup(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

}  // namespace

std::optional<int> Url::default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
    // Browsers strip surrounding C0 controls and blanks and drop tabs and
    // line breaks anywhere before parsing.
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        cleaned.push_back(c);
    }
    auto first = cleaned.find_first_not_of(kC0AndSpace);
    if (first == std::string::npos) return std::unexpected(std::string("relative URL without a base"));
    cleaned.erase(cleaned.find_last_not_of(kC0AndSpace) + 1);
    cleaned.erase(0, first);
    // The parser reads a C string: a NUL inside would silently cut the URL.
    if (cleaned.find('\0') != std::string::npos) return std::unexpected(std::string("NUL byte in URL"));
    // A "%" that starts no escape is a "%" of its own; written as one
    // ("%25"), so that the parser's normalisation of escapes cannot read it
    // with the characters after it as one the next time.
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
        if (cleaned[i] == '%' &&
            !(i + 2 < cleaned.size() && hex_value(cleaned[i + 1]) >= 0 && hex_value(cleaned[i + 2]) >= 0)) {
            cleaned.insert(i + 1, "25");
            i += 2;
        }
    }
    // Browsers read a backslash as a slash in the authority and the path of
    // the special schemes ("http://evil\\@site/" is on the host evil).
    if (is_special_scheme(leading_scheme(cleaned))) {
        std::size_t end = cleaned.find_first_of("?#");
        if (end == std::string::npos) end = cleaned.size();
        std::replace(cleaned.begin(), cleaned.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    }

    GError* error = nullptr;
    GUri* uri = g_uri_parse(
        cleaned.c_str(),
        static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_HAS_PASSWORD), &error);
    if (!uri) return std::unexpected(text::take_error(error, "invalid URL"));
    Url u;
    u.scheme_ = text::ascii_lower(g_uri_get_scheme(uri));
    const char* user = g_uri_get_user(uri);
    const char* password = g_uri_get_password(uri);
    if (user || password) {
        u.userinfo_ = std::string(user ? user : "");
        if (password) *u.userinfo_ += std::string(":") + password;
    }
    u.host_ = dup(g_uri_get_host(uri));
    int port = g_uri_get_port(uri);
    if (port >= 0) u.port_ = port;
    u.path_ = g_uri_get_path(uri);
    u.query_ = dup(g_uri_get_query(uri));
    u.fragment_ = dup(g_uri_get_fragment(uri));
    g_uri_unref(uri);

    // The host comes back percent-decoded; what it decodes to must be
    // writable as a host again. A ":" stands only in an IPv6 address, which
    // is written back in brackets.
    if (u.host_) {
        for (unsigned char c : *u.host_) {
            if (forbidden_host_byte(c)) return std::unexpected(std::string("invalid domain character"));
        }
        if (u.host_->find(':') != std::string::npos && !g_hostname_is_ip_address(u.host_->c_str()))
            return std::unexpected(std::string("invalid domain character"));
        // The relaxed reading ends a host at ";" (browsers read on to the
        // next "/"): a path after a host that does not start with "/" came
        // from such a host.
        if (!u.path_.empty() && u.path_.front() != '/') return std::unexpected(std::string("invalid domain character"));
    }
    if (is_web_scheme(u.scheme_)) {
        if (!u.host_ || u.host_->empty()) return std::unexpected(std::string("empty host"));
        u.host_ = text::ascii_lower(*u.host_);
        if (u.port_ && u.port_ == default_port(u.scheme_)) u.port_.reset();
        if (u.path_.empty()) u.path_ = "/";
    }
    return u;
}

std::optional<int> Url::port_or_default() const {
    if (port_) return port_;
    return default_port(scheme_);
}

void Url::append_query_pair(std::string_view key, std::string_view value) {
    std::string pair = url::form_encode(key) + "=" + url::form_encode(value);
    if (query_ && !query_->empty()) {
        *query_ += "&" + pair;
    } else {
        query_ = std::move(pair);
    }
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    if (!query_) return {};
    return url::parse_form(*query_);
}

std::string Url::to_string() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (userinfo_) out += *userinfo_ + "@";
        if (host_->find(':') != std::string::npos) {
            out += "[" + *host_ + "]";
        } else {
            out += *host_;
        }
        if (port_) out += ":" + std::to_string(*port_);
    }
    // Without a host, a path that starts with "//" would read as one: "/."
    // in front keeps it a path, and the parser drops the "." again.
    if (!host_ && path_.starts_with("//")) out += "/.";
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

namespace url {

namespace {

// Percent-encodes every byte but ASCII letters, digits and `keep`; a space
// becomes "+" when `space_as_plus`.
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (g_ascii_isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && space_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string form_encode(std::string_view text) { return percent_encode(text, "*-._", true); }

std::string component_encode(std::string_view text) { return percent_encode(text, "-_.!~*'()", false); }

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Decoded bytes are read as UTF-8, as browsers read form data.
    if (text::is_valid_utf8(out)) return out;
    return text::lossy_utf8(out);
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(form_decode(piece), std::string());
            } else {
                pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

}  // namespace url
}  // namespace quarnel
