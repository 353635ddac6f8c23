// The process-wide logger: one level filter, standard output and one log file.
//
// Lines look like "[2026-12-16][04:48:05][quarnel_lib::game][INFO] message",
// date and time in UTC. A message's control characters are written escaped,
// and bytes that are no UTF-8 as \xff (text::append_escaped_controls): a
// message is always one line. The file is kept under a size limit: a line
// that would take it past the limit deletes it and starts a new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarnel::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Config {
    Level max_level = Level::Info;
    bool to_stdout = true;
    // The log file; none writes to standard output only.
    std::optional<std::filesystem::path> file;
    std::uint64_t max_file_size = 2097152;
};

// Installs the configuration. Creates the file's folder when missing; a file
// already at the size limit or above is started afresh, a smaller one is
// appended to. Lines written before init are dropped.
std::expected<void, std::string> init(const Config& config);

// Drops the configuration (tests).
void reset();

bool enabled(Level level);

// Writes one line to standard output and the log file. A line that would take
// the file past max_file_size first deletes the file and starts a new one in
// its place: only one file is ever kept.
void write(Level level, std::string_view target, std::string_view message);

// The formatted line (without the line break) for a given UTC time, the
// message's control characters escaped.
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quarnel::log
