// Test support: child processes with captured output, temporary homes and a
// private session bus per test, the client started headless in them, and
// environment variables set for a scope.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace quarnel::testing {

using namespace std::chrono_literals;

// The folder of the project's programs (build/bin).
std::filesystem::path bin_dir();
std::filesystem::path program(const std::string& name);

// A fresh folder, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quarnel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A dbus-daemon of our own, so that tests running side by side never see
// each other's single-instance guard.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Checks the condition every `step` until it holds; false when it still does
// not at the deadline.
template <typename Condition>
bool wait_until(Condition&& done, std::chrono::milliseconds timeout = 10s, std::chrono::milliseconds step = 10ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// Runs what is ready on a main context without waiting (for the loops of
// wait_until on a context of the test's own).
void iterate(GMainContext* context);

// Sets (or, with none, unsets) an environment variable and restores the
// value it had before at the end of its scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

using Env = std::map<std::string, std::string>;

// Looks at a child without reaping it: until it is reaped its pid, and so
// its process group's number, cannot go to another process. False while it
// runs; true once it has ended, with its exit status (or -signal) in status,
// and true as well, status untouched, for a pid that is no child of ours.
bool child_ended(pid_t pid, std::optional<int>& status);

// A child process whose standard output and error go to files.
class Process {
public:
    Process(std::vector<std::string> argv, const Env& env, const std::filesystem::path& output_dir,
            const std::string& name = "proc");
    ~Process();  // kills the process when it still runs
    Process(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until the standard output holds the text; false at the deadline
    // or when the process ended without it.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
    // Waits for the end of the process; its exit status, or -signal when a
    // signal ended it; none at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s);
    void kill(int sig);
    bool running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// Counts the occurrences of needle in haystack.
std::size_t count(const std::string& haystack, const std::string& needle);
std::string read_file(const std::filesystem::path& path);
// Writes the file as it is given (its folders made first).
void write_file(const std::filesystem::path& path, const std::string& text);
// What the folder holds, sorted; nothing when it is missing.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& dir);
// The open descriptors of a process and what each refers to (a path, or
// "pipe:[inode]" and the like); nothing when it cannot be read.
std::map<int, std::string> open_descriptors(pid_t pid);
// Waits until the process has ended, every thread of it (a zombie not yet
// reaped, or gone): its descriptors are closed then.
bool wait_dead(pid_t pid, std::chrono::milliseconds timeout = 20s);
// The permission bits as four octal digits ("0600"), or "missing".
std::string mode_of(const std::filesystem::path& path);
// Sets or clears the immutable attribute of a file or folder (root, on ext4
// and the like): it then cannot be changed, replaced or added to, even by
// root. False when this machine does not allow it.
bool set_immutable(const std::filesystem::path& path, bool on);

// A self-signed certificate and key for 127.0.0.1, or for the host name
// given (PEM files in the folder) made with openssl; none when openssl is
// missing or fails.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> make_test_certificate(
    const std::filesystem::path& dir, const std::string& host = "127.0.0.1");

// The client (build/bin/quarnel) in a temporary HOME with its own session
// bus. The environment holds only what a headless run needs: PATH, DISPLAY,
// XAUTHORITY, HOME, LANG, NO_AT_BRIDGE, the bus address, and VEXA_ORIGIN
// pointing at a closed loopback port unless the test sets it.
class ClientHarness {
public:
    ClientHarness();
    const std::filesystem::path& home() const { return home_.path(); }
    const std::string& bus_address() const { return bus_.address(); }
    Env env() const;  // the environment the client gets, test settings included
    void set_env(const std::string& key, const std::string& value) { extra_[key] = value; }
    void unset_env(const std::string& key) { extra_[key] = std::nullopt; }

    std::filesystem::path config_dir() const;
    std::filesystem::path data_dir() const;
    std::filesystem::path log_file() const;

    // Starts build/bin/quarnel with the arguments (the program path is
    // added in front).
    std::unique_ptr<Process> launch(const std::vector<std::string>& args = {}, const std::string& name = "quarnel");

private:
    TempDir home_;
    SessionBus bus_;
    std::map<std::string, std::optional<std::string>> extra_;  // none: removed
    int launches_ = 0;
};

// A loopback TCP port that nothing listens on.
int closed_port();

}  // namespace quarnel::testing
