// Threads with the names the crash log reports.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quarnel::thread {

// Records the current thread's name (the kernel gets the first 15 bytes).
void set_current_name(const std::string& name);

// Starts a thread; the failure is the system's error text.
std::expected<std::thread, std::string> spawn(std::optional<std::string> name, std::move_only_function<void()> body);

// Starts a detached thread; a thread that cannot be started is fatal.
void spawn_detached_or_die(std::optional<std::string> name, std::move_only_function<void()> body);

}  // namespace quarnel::thread
