// Absolute URLs: parsing (GLib's RFC 3986 parser, with the normalisation
// browsers apply to web schemes), serialisation, and form-urlencoded queries.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel {

class Url {
public:
    // Parses an absolute URL. The scheme is lower-cased; for the web schemes
    // (http, https, ws, wss) the host is lower-cased, a default port is dropped
    // and an empty path becomes "/". Other components keep their escapes.
    static std::expected<Url, std::string> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    // The host as written (for non-web schemes letter case is kept); none
    // when the URL has no authority (mailto:x, about:blank).
    const std::optional<std::string>& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    // The explicit port, else the scheme's default (80, 443), else none.
    std::optional<int> port_or_default() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    void set_path(std::string path) { path_ = std::move(path); }
    void set_query(std::optional<std::string> query) { query_ = std::move(query); }
    // Appends key=value, form-urlencoded, after any query already present.
    void append_query_pair(std::string_view key, std::string_view value);

    // Decoded form-urlencoded pairs of the query, in order.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;

    std::string to_string() const;

    static std::optional<int> default_port(std::string_view scheme);

private:
    std::string scheme_;
    std::optional<std::string> userinfo_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

namespace url {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte is written as %XX.
std::string form_encode(std::string_view text);

// The inverse: "+" reads as a blank, %XX escapes are decoded (bytes that do
// not form UTF-8 become U+FFFD); a "%" that does not start a valid escape
// stays as it is.
std::string form_decode(std::string_view text);

// Splits a query at "&" and each piece at its first "=" and decodes both
// halves; empty pieces are skipped, a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// encodeURIComponent: letters, digits and "-_.!~*'()" stay, every other byte
// is written as %XX.
std::string component_encode(std::string_view text);

}  // namespace url
}  // namespace quarnel
