#include "shell/connect_target.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url.h"

namespace quarnel::deeplink {
namespace {

constexpr std::string_view kGames[] = {"cstrike", "svencoop"};

bool host_byte_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::optional<std::string> known_game(std::string_view value) {
    std::string v = text::ascii_lower(text::trim(value));
    for (auto g : kGames)
        if (v == g) return std::string(g);
    return std::nullopt;
}

std::optional<ConnectTarget> from_query(std::string_view query) {
    std::optional<std::string> server;
    std::optional<std::string> game;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = text::ascii_lower(piece.substr(0, eq));
        std::string_view value = piece.substr(eq + 1);
        if (key == "ip" || key == "server" || key == "connect") {
            if (!server) {
                if (auto v = validated(value)) server = v->server;
            }
        } else if (key == "mod" || key == "game" || key == "gamedir") {
            if (!game) game = known_game(value);
        }
    }
    if (!server) return std::nullopt;
    return ConnectTarget{*server, game};
}

}  // namespace

std::string ConnectTarget::display() const {
    if (game_dir) return server + " (" + *game_dir + ")";
    return server;
}

std::optional<ConnectTarget> validated(std::string_view text) {
    std::string_view s = text::trim_trailing(text::trim(text), '/');
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = s.substr(0, colon);
    std::string_view port = s.substr(colon + 1);

    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;

    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host)
        if (!host_byte_ok(c)) return std::nullopt;
    if (host.front() == '.' || host.front() == '-' || host.back() == '.' || host.back() == '-') return std::nullopt;
    if (host.find("..") != std::string_view::npos) return std::nullopt;
    return ConnectTarget{std::string(host) + ":" + std::to_string(value), std::nullopt};
}

std::optional<ConnectTarget> parse_connect_target(std::string_view input) {
    std::string_view t = text::trim(input);
    auto sep = t.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme = text::ascii_lower(t.substr(0, sep));
    if (scheme != "vexa" && scheme != "quarnel") return std::nullopt;
    std::string_view rest = text::trim_trailing(t.substr(sep + 3), '/');
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        if (!text::iequals(rest.substr(0, q), "connect")) return std::nullopt;
        return from_query(rest.substr(q + 1));
    }
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (!text::iequals(rest.substr(0, slash), "connect")) return std::nullopt;
        return validated(rest.substr(slash + 1));
    }
    return validated(rest);
}

std::optional<std::vector<std::string>> event_urls(std::string_view payload) {
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& item : json) {
        if (!item.is_string()) return std::nullopt;
        auto url = Url::parse(item.get_ref<const std::string&>());
        if (!url) return std::nullopt;
        urls.push_back(url->to_string());
    }
    return urls;
}

}  // namespace quarnel::deeplink
