#include "platform/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/thread.h"

namespace quarnel::fatal {
namespace {
std::atomic<Hook> g_hook{&default_hook};
}

std::string location_text(const std::optional<Location>& location) {
    if (!location) return "<unknown location>";
    return location->file + ":" + std::to_string(location->line) + ":" + std::to_string(location->column);
}

void default_hook(const Failure& failure) {
    std::string text = "thread '" + std::string(failure.thread) + "' panicked at " +
                       location_text(failure.location) + ":\n" +
                       std::string(failure.payload.value_or("<non-string panic payload>")) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

Hook set_hook(Hook hook) { return g_hook.exchange(hook); }
Hook current_hook() { return g_hook.load(); }

void raise(const Failure& failure) {
    static std::atomic<int> depth{0};
    // A failure inside the hook itself must not recurse forever.
    if (depth.fetch_add(1) < 4) g_hook.load()(failure);
    std::abort();
}

void fail(std::string_view message, std::source_location where) {
    std::string thread = thread::current_name();
    Failure failure{message, Location{where.file_name(), where.line(), where.column()}, thread};
    raise(failure);
}

}  // namespace quarnel::fatal
