#include "steam/ktrm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

extern char** environ;

namespace quarnel::ktrm {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::ktrm";

std::string errno_text(int err) { return std::strerror(err); }

bool regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

void read_frames(int fd, chan::Sender<std::string> frames) {
    Deframer deframer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        deframer.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        bool stop = false;
        for (;;) {
            auto next = deframer.next();
            if (!next) {
                log::error(kTarget, "keltrim frame error: {}", wire::error_text(next.error()));
                stop = true;
                break;
            }
            if (!*next) break;
            if (!frames.send(std::move(**next))) {
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    ::close(fd);
}

std::optional<std::filesystem::path> Broker::locate() {
    if (const char* value = std::getenv("VEXA_KELTRIM"); value && text::is_valid_utf8(value)) {
        std::filesystem::path p(value);
        if (regular_file(p)) return p;
        return std::nullopt;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    auto candidate = exe.parent_path() / "keltrim";
    if (regular_file(candidate)) return candidate;
    return std::nullopt;
}

std::expected<Broker, std::string> Broker::spawn() {
    auto path = locate();
    if (!path) return std::unexpected(std::string("the keltrim sidecar is not next to the client binary"));
    auto failed = [&](int err) {
        return std::unexpected(fmt::format("spawn {} failed: {}", text::debug_quote(path->string()), errno_text(err)));
    };

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return failed(errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(in[0]);
        ::close(in[1]);
        return failed(err);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = path->string();
    char* argv[] = {program.data(), const_cast<char*>("--stdio"), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return failed(rc);
    }

    auto [tx, rx] = chan::channel<std::string>();
    int out_fd = out[0];
    thread::spawn_detached_or_die(std::nullopt,
                                  [out_fd, tx = std::move(tx)]() mutable { read_frames(out_fd, std::move(tx)); });
    return Broker(pid, in[1], std::move(rx));
}

Broker::Broker(pid_t pid, int stdin_fd, chan::Receiver<std::string> frames)
    : pid_(pid), stdin_fd_(stdin_fd), frames_(std::move(frames)) {}

Broker::Broker(Broker&& o) noexcept
    : active(std::move(o.active)),
      pid_(std::exchange(o.pid_, -1)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      frames_(std::move(o.frames_)),
      gamedir_(std::move(o.gamedir_)) {
    o.frames_.reset();
}

Broker& Broker::operator=(Broker&& o) noexcept {
    if (this != &o) {
        release();
        active = std::move(o.active);
        pid_ = std::exchange(o.pid_, -1);
        stdin_fd_ = std::exchange(o.stdin_fd_, -1);
        frames_ = std::move(o.frames_);
        o.frames_.reset();
        gamedir_ = std::move(o.gamedir_);
    }
    return *this;
}

Broker::~Broker() { release(); }

void Broker::release() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    close_fd(stdin_fd_);
    frames_.reset();
    gamedir_.reset();
    active.reset();
}

std::expected<void, std::string> Broker::send(std::string_view payload) {
    if (payload.size() > wire::kMaxPayload) return std::unexpected(std::string("payload too large"));
    if (stdin_fd_ < 0) return std::unexpected(errno_text(EBADF));
    if (int err = io::write_all(stdin_fd_, wire::encode_frame<std::string>(payload)))
        return std::unexpected(errno_text(err));
    return {};
}

std::expected<void, std::string> Broker::set_gamedir(const std::string& dir) {
    if (gamedir_ && *gamedir_ == dir) return {};
    if (auto r = send("sb_gamedir " + dir); !r) return r;
    gamedir_ = dir;
    return {};
}

}  // namespace quarnel::ktrm
