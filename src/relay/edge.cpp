// The edge session path rule and the URL forms: pure, apart from the
// connections (edge_dial.cpp), so that they build on their own (the fuzzing
// build takes only this file).
#include <algorithm>

#include "relay/edge.h"

namespace quarnel::relay::agent {
namespace {

constexpr std::string_view prefix = "/u/";
constexpr std::string_view key = "auth_token=";
constexpr std::size_t max_name = 300;
constexpr std::size_t max_token = 1024;

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '-';
}

bool token_byte(char c) { return c != '&' && c != '#' && c != '?' && c != ' '; }

}  // namespace

bool valid_path(std::string_view path) {
    if (!path.starts_with(prefix)) return false;
    std::string_view rest = path.substr(prefix.size());
    std::size_t q = rest.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view name = rest.substr(0, q);
    std::string_view query = rest.substr(q + 1);
    if (name.empty() || name.size() > max_name || !std::ranges::all_of(name, name_byte)) return false;
    if (!query.starts_with(key)) return false;
    std::string_view token = query.substr(key.size());
    return !token.empty() && token.size() <= max_token && std::ranges::all_of(token, token_byte);
}

std::string probe_url(std::string_view edge) {
    std::string url = "wss://";
    url.append(edge).append("/p");
    return url;
}

namespace {

// GLib takes the URL as a C string, so a NUL would end it there and the rest
// (the grant's "&via=" part) would never reach the edge. The other control
// bytes are percent-encoded by GLib on the wire; a NUL is encoded the same
// way here.
void append_encoding_nul(std::string& url, std::string_view part) {
    for (char c : part) {
        if (c == '\0')
            url.append("%00");
        else
            url.push_back(c);
    }
}

}  // namespace

std::string session_url(std::string_view edge, std::string_view path, std::string_view vtoken) {
    std::string url = "wss://";
    url.append(edge);
    append_encoding_nul(url, path);
    url.append("&via=");
    append_encoding_nul(url, vtoken);
    return url;
}

}  // namespace quarnel::relay::agent
