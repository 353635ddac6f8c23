// Fatal errors: the process-wide hook chain and the way the program ends when
// an invariant breaks. A fatal error runs the installed hook (the crash log's,
// which then calls the one it replaced) and aborts the process without
// unwinding.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quarnel::fatal {

struct Location {
    std::string file;
    unsigned line = 0;
    unsigned column = 0;
};

struct Failure {
    // The failure's text; none when it carries no text.
    std::optional<std::string_view> payload;
    // Where the program raised it; none when that is not known.
    std::optional<Location> location;
    std::string_view thread;  // "main", the thread's name, or "<unnamed>"
};

using Hook = void (*)(const Failure&);

// The default hook: "thread '{thread}' panicked at {location}:\n{payload}" on
// standard error.
void default_hook(const Failure& failure);

// Replaces the hook and returns the one that was installed.
Hook set_hook(Hook hook);
Hook current_hook();

// Runs the hook for the failure, then aborts.
[[noreturn]] void raise(const Failure& failure);

// A fatal error raised by the program itself at the caller's location.
[[noreturn]] void fail(std::string_view message, std::source_location where = std::source_location::current());

// "file:line:column", or "<unknown location>".
std::string location_text(const std::optional<Location>& location);

}  // namespace quarnel::fatal
