#include "steam/ktrm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/io.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"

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

    std::string program = path->string();
    auto started = process::spawn_piped(program, {program, "--stdio"});
    if (!started) return failed(started.error());

    auto [tx, rx] = chan::channel<std::string>();
    thread::spawn_detached_or_die(std::nullopt, [out_fd = started->from_child, tx = std::move(tx)]() mutable {
        read_frames(out_fd, std::move(tx));
    });
    return Broker(started->pid, started->to_child, std::move(rx));
}

Broker::Broker(pid_t pid, int stdin_fd, chan::Receiver<std::string> frames)
    : pid_(pid), stdin_fd_(stdin_fd), frames_(std::move(frames)) {}

Broker::Broker(Broker&& o) noexcept
    : active(std::move(o.active)),
      pid_(std::exchange(o.pid_, -1)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      frames_(std::move(o.frames_)),
      gamedir_(std::move(o.gamedir_)),
      wanted_(std::move(o.wanted_)),
      gone_(o.gone_),
      next_challenge_(o.next_challenge_) {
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
        wanted_ = std::move(o.wanted_);
        gone_ = o.gone_;
        next_challenge_ = o.next_challenge_;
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
    wanted_.reset();
    active.reset();
}

std::expected<void, std::string> Broker::send(std::string_view payload) {
    if (payload.size() > wire::kMaxPayload) return std::unexpected(std::string("payload too large"));
    if (stdin_fd_ < 0) return std::unexpected(errno_text(EBADF));
    if (int err = io::write_all(stdin_fd_, wire::encode_frame<std::string>(payload))) {
        gone_ = true;
        return std::unexpected(errno_text(err));
    }
    return {};
}

std::expected<void, std::string> Broker::set_gamedir(const std::string& dir) {
    wanted_ = dir;
    if (gamedir_ && *gamedir_ == dir) return {};
    if (auto r = send("sb_gamedir " + dir); !r) return r;
    gamedir_ = dir;
    return {};
}

std::expected<void, std::string> Broker::reselect() {
    if (gamedir_ || !wanted_) return {};
    return set_gamedir(std::string(*wanted_));
}

std::int32_t Broker::take_challenge() {
    std::int32_t c = next_challenge_;
    next_challenge_ = c == std::numeric_limits<std::int32_t>::max() ? 1 : c + 1;
    return c;
}

std::pair<std::optional<std::string>, chan::RecvError> Broker::next_frame(
    std::chrono::steady_clock::time_point deadline) {
    auto next = frames_->recv_until(deadline);
    if (next.second == chan::RecvError::Disconnected) gone_ = true;
    return next;
}

void Broker::drop_queued_frames() {
    for (;;) {
        auto [frame, why] = frames_->try_recv();
        if (frame) continue;
        if (why == chan::RecvError::Disconnected) gone_ = true;
        return;
    }
}

bool Broker::gone() {
    if (!gone_ && pid_ > 0) {
        pid_t r;
        while ((r = ::waitpid(pid_, nullptr, WNOHANG)) < 0 && errno == EINTR) {}
        if (r == pid_) {
            pid_ = -1;  // reaped: the number may be another process's soon
            gone_ = true;
        }
    }
    return gone_;
}

}  // namespace quarnel::ktrm
