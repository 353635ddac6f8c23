#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "platform/fatal.h"

namespace quarnel::thread {
namespace {
thread_local std::optional<std::string> t_name;
}

void set_current_name(const std::string& name) {
    t_name = name;
    fatal::note_thread_name(name);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::string current_name() {
    if (is_main_thread()) return "main";
    if (t_name) return *t_name;
    return "<unnamed>";
}

std::expected<std::thread, std::string> spawn(std::optional<std::string> name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            fatal::prepare_thread();
            if (name) set_current_name(*name);
            body();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void spawn_detached_or_die(std::optional<std::string> name, std::function<void()> body) {
    auto t = spawn(std::move(name), std::move(body));
    if (!t) fatal::fail("failed to spawn thread: " + t.error());
    t->detach();
}

}  // namespace quarnel::thread
