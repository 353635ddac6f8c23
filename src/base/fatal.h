// Fatal errors: the process-wide hook chain and the way the program ends when
// an invariant breaks. A fatal error runs the installed hook (the crash log's,
// which then calls the one it replaced) and aborts the process without
// unwinding.
//
// Three kinds of failure reach the hook once install_handlers has run:
// fatal::fail (the program's own, with the caller's source location),
// std::terminate (an uncaught exception: the payload is its what()), and the
// fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT in any thread (the
// payload is the signal's description). Because a hook may run inside a signal
// handler, possibly with a damaged heap, hooks must be async-signal-safe: no
// allocation, no locks, raw write(2).
#pragma once

#include <cstddef>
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
    // A fatal signal: its number and the instruction it interrupted (0 and
    // null for the other failures).
    int signal = 0;
    const void* pc = nullptr;
};

using Hook = void (*)(const Failure&);

// The default hook: "thread '{thread}' panicked at {location}:\n{payload}" on
// standard error.
void default_hook(const Failure& failure);

// Replaces the hook and returns the one that was installed.
Hook set_hook(Hook hook);

// Runs the hook for the failure, then aborts.
[[noreturn]] void raise(const Failure& failure);

// A fatal error raised by the program itself at the caller's location.
[[noreturn]] void fail(std::string_view message, std::source_location where = std::source_location::current());

// Routes std::terminate and the fatal signals into the hook. After the hook,
// std::terminate goes on to the terminate handler it replaced (which aborts)
// and a signal to the handler it replaced, else to its default action. Also
// prepares the calling thread (see prepare_thread) and everything the signal
// path needs loaded in advance. Idempotent.
void install_handlers();

// Gives the calling thread an alternate signal stack, so that a stack
// overflow still reaches the hook. Threads started through thread::spawn
// call it; it is a no-op when the thread already has one.
void prepare_thread();

// Records the calling thread's name where the signal path can read it.
void note_thread_name(std::string_view name) noexcept;

// "main", the recorded name, or "<unnamed>"; async-signal-safe.
std::string_view current_thread_name() noexcept;

// Fills frames with the calling thread's return addresses, innermost first.
// With from (the instruction a signal interrupted) the frames before it, those
// of the signal delivery and of this capture, are left out; when it is not
// found every frame is kept. Async-signal-safe once install_handlers ran.
int capture_backtrace(void** frames, int max, const void* from) noexcept;

// Renders frames as lines "{n:>4}: {symbol}+0x{offset} [{module}+0x{offset}]"
// joined by "\n" into buf (cut at cap bytes); gives the length. exact_first:
// frames[0] is an exact instruction address (a signal's), not a return
// address. full_demangle uses the C++ runtime's demangler, which allocates;
// without it names are demangled by a small allocation-free reader that
// gives the qualified name without parameters.
std::size_t render_backtrace(void* const* frames, int n, bool exact_first, bool full_demangle, char* buf,
                             std::size_t cap) noexcept;

// The allocation-free demangler: "_ZN7quarnel5fatal4failE..." gives
// "quarnel::fatal::fail"; a name it cannot read is copied unchanged. Gives
// the length written (cut at cap).
std::size_t demangle_simple(std::string_view mangled, char* out, std::size_t cap) noexcept;

}  // namespace quarnel::fatal
