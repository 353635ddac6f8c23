#include "base/thread.h"

#include <pthread.h>

#include <system_error>

#include "base/fatal.h"

namespace quarnel::thread {

void set_current_name(const std::string& name) {
    fatal::note_thread_name(name);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::expected<std::thread, std::string> spawn(std::optional<std::string> name, std::move_only_function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            fatal::prepare_thread();
            if (name) set_current_name(*name);
            body();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void spawn_detached_or_die(std::optional<std::string> name, std::move_only_function<void()> body) {
    auto t = spawn(std::move(name), std::move(body));
    if (!t) fatal::fail("failed to spawn thread: " + t.error());
    t->detach();
}

}  // namespace quarnel::thread
