// Plain descriptor I/O shared by the log, the crash handlers and the pipes
// to child programs.
#pragma once

#include <string_view>

namespace quarnel::io {

// Writes all of `bytes`, retrying interrupted and short writes: 0, or the
// errno of the write that failed (EIO when a write took nothing).
// Async-signal-safe.
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace quarnel::io
