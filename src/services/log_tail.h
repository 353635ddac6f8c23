// The log tail as crash reports carry it: the last lines of the log file's
// last bytes, as text. Only memory is touched, for the fatal-error path.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnel::crashlog {

// How much of the log a report carries: at most the last kTailBytes bytes
// of the file, and of those the last kTailLines lines.
inline constexpr std::size_t kTailBytes = 65536;
inline constexpr std::size_t kTailLines = 150;

// The last `keep` lines of text, compacted in place: lines end at "\n", a
// "\r" before one is dropped, a final line break makes no empty line.
std::string_view last_lines(char* text, std::size_t n, std::size_t keep);

// The last `keep` lines of raw log bytes, invalid UTF-8 replaced by U+FFFD,
// written into `text` (room for 3 * raw.size() bytes).
std::string_view tail_text(std::string_view raw, char* text, std::size_t keep = kTailLines);

}  // namespace quarnel::crashlog
