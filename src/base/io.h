// Plain descriptor I/O shared by the log, the crash handlers and the pipes
// to child programs, and the writing of files that hold secrets.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel::io {

// Writes all of `bytes`, retrying interrupted and short writes: 0, or the
// errno of the write that failed (EIO when a write took nothing).
// Async-signal-safe.
int write_all(int fd, std::string_view bytes) noexcept;

// Replaces the file with exactly `bytes`, never leaving it half-written and
// never letting anyone else read it: the bytes go into a temporary file in
// the same folder, created with mode 0600, which is flushed to disk and then
// renamed over the file. The folder must exist. The failure is the system's
// error text; the temporary file is removed then.
std::expected<void, std::string> write_secret_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quarnel::io
