// Bridge commands as they arrive, before any of them is carried out: the
// command URL of the private scheme "vexacmd" (vexacmd://<group>/<command>?
// <query>), the title marker that carries one in a document title, the
// arguments, which documents may send commands, and what a log line may
// show of a command.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace quarnel::bridge {

inline constexpr std::string_view kScheme = "vexacmd";
inline constexpr std::string_view kTitleMarker = "vexacmd:";

// The group is the URL's host (empty without one), the command its path
// without the leading "/"s.
struct CommandName {
    std::string group;
    std::string command;
};
CommandName command_name(const Url& url);

// What log lines show of a command URL: its scheme, group and command. The
// query (a pairing token travels there), the fragment and any user part are
// left out.
std::string loggable(const Url& url);

// The part of a command text up to its query, for log lines.
std::string_view without_query(std::string_view command);

// The command URL a command text makes (what follows "vexacmd://"), or the
// parser's error.
std::expected<Url, std::string> read_command(std::string_view text);

// A document title that starts with the marker: the text after it and the
// command URL it makes (or the parser's error). None for other titles.
struct TitleCommand {
    std::string_view text;
    std::expected<Url, std::string> url;
};
std::optional<TitleCommand> read_title(std::string_view title);

// Whether a page host belongs to the site for commands: the origin's host;
// with the built-in site (origin host the bare domain or its "www." form)
// either of those two. The page host is compared without trailing dots and
// in lower case. No other subdomain is trusted.
bool trusted_host(std::string_view page_host, std::string_view origin_host, std::string_view bare_domain);

// The decoded value of the first query pair with the key.
std::optional<std::string> query(const Url& url, std::string_view key);
// The first value for the key read as a decimal floating-point number; none
// when missing or when that first value does not parse.
std::optional<double> query_number(const Url& url, std::string_view key);
// Every query pair as "key=value", decoded, in order.
std::vector<std::string> diagnostic_pairs(const Url& url);

}  // namespace quarnel::bridge
