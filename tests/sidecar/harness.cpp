#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace keltrim_test {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes frame(std::string_view payload) { return quarnel::wire::encode_frame(payload); }

std::string TempDir::trace() const { return quarnel::testing::read_file(path() / "trace"); }

std::vector<std::filesystem::path> TempDir::scratch_dirs(const std::string& appid) const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(path())) {
        if (entry.path().filename().string().starts_with("keltrim-" + appid + "-")) found.push_back(entry.path());
    }
    return found;
}

std::map<std::string, std::string> test_env(const TempDir& tmp, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        const size_t eq = kv.find('=');
        if (eq == std::string_view::npos || kv.starts_with("KELTRIM_FAKE_STEAM")) continue;
        env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    env["KELTRIM_FAKE_STEAM"] = "1";
    env["KELTRIM_FAKE_STEAM_ID"] = std::to_string(kUser);
    env["KELTRIM_FAKE_STEAM_TRACE"] = (tmp.path() / "trace").string();
    env["TMPDIR"] = tmp.path().string();
    for (const auto& [k, v] : extra) {
        if (v.empty()) {
            env.erase(k);
        } else {
            env[k] = v;
        }
    }
    return env;
}

Keltrim::Keltrim(std::vector<std::string> args, std::map<std::string, std::string> env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<std::string> argv_s = {kProgram};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const int rc = posix_spawn(&pid_, kProgram, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("spawn: ") + strerror(rc));
    in_ = in[1];
    out_thread_ = std::thread([this, fd = out[0]] { reader(fd, out_); });
    err_thread_ = std::thread([this, fd = err[0]] { reader(fd, err_); });
}

Keltrim::~Keltrim() {
    close_stdin();
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Children of a killed keltrim see their input end and leave on their own.
    out_thread_.join();
    err_thread_.join();
}

void Keltrim::reader(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            (&sink == &out_ ? out_done_ : err_done_) = true;
            changed_.notify_all();
            break;
        }
        sink.append(buf, size_t(n));
        changed_.notify_all();
    }
    close(fd);
}

void Keltrim::send_raw(const Bytes& data) {
    auto old = signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(in_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "write to keltrim failed: " << strerror(errno);
        done += size_t(n);
    }
    signal(SIGPIPE, old);
}

void Keltrim::close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::optional<Bytes> Keltrim::read_frame(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Bytes> got;
    changed_.wait_for(lock, timeout, [&] {
        const auto rest = quarnel::wire::bytes_of(std::string_view(out_).substr(out_taken_));
        const auto head = quarnel::wire::inspect_head(rest);
        if (head.head == quarnel::wire::Head::Frame) {
            const size_t end = quarnel::wire::kHeaderSize + head.length;
            got = Bytes(rest.begin() + long(quarnel::wire::kHeaderSize), rest.begin() + long(end));
            out_taken_ += end;
            return true;
        }
        return out_done_;
    });
    return got;
}

Bytes Keltrim::unread_stdout() const {
    std::lock_guard lock(mutex_);
    return Bytes(out_.begin() + long(out_taken_), out_.end());
}

int Keltrim::wait(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "keltrim did not exit in time";
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Its stderr is shared with its children; the supervisor's own lines are
    // complete once it has exited, but wait for the pipes to drain.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return out_done_ && err_done_; });
    return *status_;
}

std::optional<std::string> Keltrim::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        std::istringstream in(err_);
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos && in.good()) {
                found = line;
                return true;
            }
        }
        return err_done_;
    });
    return found;
}

std::vector<std::string> Keltrim::lines(const std::filesystem::path& tmp) const {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = err_;
    }
    static const std::regex random_digits("(keltrim-[0-9]+-)[0-9a-f]{8}");
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, random_digits, "$1XXXXXXXX");
        if (!tmp.empty()) {
            const std::string t = tmp.string();
            for (size_t at; (at = line.find(t)) != std::string::npos;) line.replace(at, t.size(), "$TMP");
        }
        out.push_back(line);
    }
    return out;
}

StdioRun run_stdio(const TempDir& tmp, const std::vector<Bytes>& input,
                   const std::map<std::string, std::string>& extra) {
    Keltrim k({"--stdio"}, test_env(tmp, extra));
    Bytes all;
    for (const auto& f : input) all.insert(all.end(), f.begin(), f.end());
    k.send_raw(all);
    k.close_stdin();
    StdioRun run;
    run.status = k.wait();
    while (auto f = k.read_frame(0ms)) run.frames.push_back(std::move(*f));
    run.lines = k.lines(tmp.path());
    return run;
}

std::vector<std::string> child_start_lines(uint32_t appid) {
    const std::string id = std::to_string(appid), user = std::to_string(kUser);
    return {
        "[keltrim] child: appid " + id + ", scratch $TMP/keltrim-" + id + "-XXXXXXXX",
        "[keltrim] child: steam up, appid AppId(" + id + "), steamid " + user,
        "[keltrim] child for appid " + id + " ready, steamid " + user,
    };
}

Bytes connect_reply(int32_t challenge, uint16_t port, uint32_t n) {
    Bytes ticket;
    for (uint32_t i = 0; i < n; ++i) ticket.push_back(uint8_t(port + i));
    return quarnel::wire::encode_connect_reply(challenge, kUser, ticket);
}

std::vector<std::string> last(const std::vector<std::string>& lines, size_t n) {
    return {lines.end() - long(std::min(n, lines.size())), lines.end()};
}

std::vector<pid_t> children_of(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

}  // namespace keltrim_test
