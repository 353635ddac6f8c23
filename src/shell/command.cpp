#include "shell/command.h"

#include <charconv>

#include "base/text.h"

namespace quarnel::bridge {

CommandName command_name(const Url& url) {
    std::string_view path = url.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return {url.host().value_or(""), std::string(path)};
}

std::string loggable(const Url& url) {
    std::string out = url.scheme() + ":";
    if (url.host())
        out += "//" + *url.host();
    else if (url.path().starts_with("//"))
        out += "/.";  // as the URL writer keeps such a path from reading as a host
    return out + url.path();
}

std::string_view without_query(std::string_view command) { return command.substr(0, command.find('?')); }

std::expected<Url, std::string> read_command(std::string_view text) {
    return Url::parse(std::string(kScheme) + "://" + std::string(text));
}

std::optional<TitleCommand> read_title(std::string_view title) {
    if (!title.starts_with(kTitleMarker)) return std::nullopt;
    std::string_view text = title.substr(kTitleMarker.size());
    return TitleCommand{text, read_command(text)};
}

bool trusted_host(std::string_view page_host, std::string_view origin_host, std::string_view bare_domain) {
    std::string page = text::ascii_lower(text::trim_trailing(page_host, '.'));
    if (page == origin_host) return true;
    std::string www = "www." + std::string(bare_domain);
    if (origin_host == bare_domain || origin_host == www) return page == bare_domain || page == www;
    return false;
}

std::optional<std::string> query(const Url& url, std::string_view key) {
    for (auto& [k, v] : url.query_pairs()) {
        if (k == key) return std::move(v);
    }
    return std::nullopt;
}

std::optional<double> query_number(const Url& url, std::string_view key) {
    auto value = query(url, key);
    if (!value) return std::nullopt;
    std::string_view s = *value;
    // A leading "+" is part of the decimal notation; from_chars only takes "-".
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return d;
}

std::vector<std::string> diagnostic_pairs(const Url& url) {
    std::vector<std::string> out;
    for (const auto& [k, v] : url.query_pairs()) out.push_back(k + "=" + v);
    return out;
}

}  // namespace quarnel::bridge
