// Small text helpers shared by the client's modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _GError GError;

namespace quarnel::text {

// The error's message, else the fallback; frees the error.
std::string take_error(GError* error, std::string_view fallback = "unknown error");

std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

std::string_view trim_trailing(std::string_view s, char c);

bool is_valid_utf8(std::string_view s);

// One step of UTF-8 decoding at s[i]: the length of a valid sequence, or of
// the maximal invalid part that one U+FFFD replaces (as browsers decode).
// No allocation: usable in a signal handler.
struct Utf8Step {
    std::size_t len;
    bool valid;
};
Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept;

// The text with each maximal invalid part replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The same into `out`, which has room for 3 * in.size() bytes; gives the
// length written. No allocation: usable in a signal handler.
std::size_t lossy_utf8_into(std::string_view in, char* out) noexcept;

// The text as a quoted literal for log lines: enclosed in double quotes, with
// quotes, backslashes and control characters escaped (\n, \r, \t, \0,
// \u{1b}); invalid UTF-8 bytes are written as \u{fffd}.
std::string debug_quote(std::string_view s);

// Appends the text as a log line carries it: its bytes as they are, except
// the control characters (C0, DEL and the C1 controls U+0080 to U+009F),
// which are written as \n, \r, \t, \0 or \u{1b}, and each byte that is no
// part of valid UTF-8, written as \xff. So no text can end a log line early,
// and every other text (backslashes and non-ASCII text included) keeps its
// exact bytes.
void append_escaped_controls(std::string& out, std::string_view s);

// A list in the same form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

// The text as a JSON string literal (quotes included).
std::string json_quote(std::string_view s);

// True for exactly "true", "on" or "1".
bool is_switch_on(std::string_view value);

}  // namespace quarnel::text
