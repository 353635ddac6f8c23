#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace quarnel::process {

std::expected<Piped, int> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(err);
    }
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::unexpected(rc);
    }
    return Piped{pid, in[1], out[0]};
}

int replace_with(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The caller's environment with the settings given in place of its own
    // (built here rather than with setenv, which other threads' getenv may
    // be reading).
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [key, value] : env)
            replaced = replaced || (entry.starts_with(key) && entry.size() > key.size() && entry[key.size()] == '=');
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // An exec keeps every descriptor without close-on-exec: those that
    // libraries of this process opened so (seen: /dev/urandom, /dev/null, a
    // pipe) and those this process was itself started with. Marked rather
    // than closed, so that the threads still running until the exec keep
    // theirs and a failed exec leaves them all; kernels before 5.11 know no
    // CLOSE_RANGE_CLOEXEC, and there they are closed.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ::closefrom(STDERR_FILENO + 1);
    ::execve(program.c_str(), argv.data(), envp.data());
    return errno;
}

}  // namespace quarnel::process
