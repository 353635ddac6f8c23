#include "process.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarnel::testing {

std::filesystem::path bin_dir() { return QUARNEL_TEST_BIN_DIR; }

void iterate(GMainContext* context) {
    while (g_main_context_iteration(context, FALSE)) {}
}
std::filesystem::path program(const std::string& name) { return bin_dir() / name; }

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> out;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(it->path(), link_ec);
        out[std::stoi(it->path().filename().string())] = link_ec ? std::string() : target.string();
    }
    return out;
}

bool wait_dead(pid_t pid, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string id, comm, state;
            if (!(stat >> id >> comm >> state)) return true;
            if (state != "Z") return false;
            // The first thread shows as a zombie while the others may still
            // be ending, with the descriptors they share still open: the
            // process has ended once it is the only one left.
            std::error_code ec;
            std::size_t threads = 0;
            for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
                 !ec && it != end; it.increment(ec))
                ++threads;
            return threads <= 1;
        },
        timeout);
}

std::string mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
    return buf;
}

bool set_immutable(const std::filesystem::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> make_test_certificate(
    const std::filesystem::path& dir, const std::string& host) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return std::nullopt;
    bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
    auto cert = dir / "test-cert.pem";
    auto key = dir / "test-key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        host + " -addext subjectAltName=" + (ip ? "IP:" : "DNS:") + host + " -keyout '" + key.string() + "' -out '" +
        cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return std::make_pair(cert, key);
}

std::size_t count(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return 0;
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

SessionBus::SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int rc = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("could not start dbus-daemon");
    }
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
    address_ = line;
}

SessionBus::~SessionBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Process::Process(std::vector<std::string> argv, const Env& env, const std::filesystem::path& dir,
                 const std::string& name) {
    out_ = dir / (name + ".stdout");
    err_ = dir / (name + ".stderr");
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // A sanitizer build's programs run with the settings the test runs with.
    for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(key);
        if (value && !env.contains(key)) env_strings.push_back(std::string(key) + "=" + value);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a kill reaches the web processes too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("could not start ") + argv[0] + ": " + std::strerror(rc));
}

// An ended child is left a zombie until the end (running() looks without
// reaping it): its pid, which is also its process group's number, cannot be
// handed to another process before the group is killed here. Reaped early,
// the number was free again by the end of a long test, and on a busy machine
// (pid_max is 32768 here) the kill of "its" group reached another test's
// client that had been given it.
Process::~Process() {
    if (pid_ <= 0) return;
    if (running()) {
        kill(SIGKILL);
        wait(5s);
    }
    ::kill(-pid_, SIGKILL);  // whatever is left of its group
    waitpid(pid_, nullptr, 0);
}

std::string Process::out() const { return read_file(out_); }
std::string Process::err() const { return read_file(err_); }

bool child_ended(pid_t pid, std::optional<int>& status) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    if (info.si_pid != pid) return false;
    status = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    return true;
}

bool Process::running() { return !status_ && !child_ended(pid_, status_); }

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto* self = const_cast<Process*>(this);
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        if (!self->running()) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

void Process::kill(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);  // nothing listens there now
    return ntohs(a.sin_port);
}

ClientHarness::ClientHarness() : home_("quarnel-home") {}

Env ClientHarness::env() const {
    Env env;
    for (const char* key : {"PATH", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
        if (const char* v = std::getenv(key)) env[key] = v;
    }
    if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = home_.path().string();
    env["LANG"] = "C.UTF-8";
    env["NO_AT_BRIDGE"] = "1";
    env["GTK_A11Y"] = "none";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    env["VEXA_ORIGIN"] = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const auto& [k, v] : extra_) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    return env;
}

std::filesystem::path ClientHarness::config_dir() const { return home() / ".config" / "net.quarnel.client"; }
std::filesystem::path ClientHarness::data_dir() const { return home() / ".local/share" / "net.quarnel.client"; }
std::filesystem::path ClientHarness::log_file() const { return data_dir() / "logs" / "quarnel.log"; }

std::unique_ptr<Process> ClientHarness::launch(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{program("quarnel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, env(), home(), name + "-" + std::to_string(++launches_));
}

}  // namespace quarnel::testing
