#include "supervisor.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.h"
#include "scratch.h"

namespace quarnel::keltrim::supervisor {

namespace {

std::expected<std::filesystem::path, BrokerError> own_program() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return std::unexpected(BrokerError::io_errno(errno));
    return std::filesystem::path(std::string(buf, size_t(n)));
}

// The scratch directory a child works in, read from its current directory:
// only a directory of the child's own pattern in the temporary folder, so
// that nothing else is ever removed in its name.
std::filesystem::path scratch_of(pid_t pid, uint32_t appid) {
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec || !std::filesystem::equivalent(cwd.parent_path(), scratch::temp_base(), ec) || ec) return {};
    const std::string name = cwd.filename().string();
    const std::string prefix = "keltrim-" + std::to_string(appid) + "-";
    if (name.size() != prefix.size() + 8 || !name.starts_with(prefix)) return {};
    for (char c : std::string_view(name).substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return cwd;
}

}  // namespace

void pump_frames(int fd, transport::FrameSender tx) {
    transport::deframe_into(fd, std::move(tx));
    ::close(fd);
}

std::expected<SteamChild, BrokerError> SteamChild::spawn(uint32_t appid, const SpawnOptions& options) {
    std::filesystem::path program = options.program;
    if (program.empty()) {
        auto own = own_program();
        if (!own) return std::unexpected(own.error());
        program = std::move(*own);
    }

    const std::string appid_text = std::to_string(appid);
    const std::string program_text = program.string();
    auto started = process::spawn_piped(program_text, {program_text, "--child", appid_text});
    if (!started) return std::unexpected(BrokerError::io_errno(started.error()));

    auto [tx, rx] = chan::channel<Bytes>();
    try {
        std::thread([fd = started->from_child, tx = std::move(tx)]() mutable {
            pump_frames(fd, std::move(tx));
        }).detach();
    } catch (const std::system_error& e) {
        thread_spawn_failed(e);
    }
    SteamChild child(started->pid, started->to_child, std::move(rx), appid, options.request_timeout);

    auto [first, why] = child.frames_.recv_for(options.ready_timeout);
    if (!first) {
        return std::unexpected(
            BrokerError::other(why == chan::RecvError::Timeout ? "steam child timed out" : "steam child exited"));
    }
    if (auto steam_id = wire::decode_ready(*first)) {
        child.steam_id_ = *steam_id;
        child.scratch_ = scratch_of(child.pid_, appid);  // it is in there before it reports ready
        log("child for appid " + appid_text + " ready, steamid " + std::to_string(child.steam_id_));
        return child;
    }
    log("child for appid " + appid_text + " failed: " + args::lossy(*first));
    return std::unexpected(BrokerError::other("steam child failed to initialise"));
}

SteamChild::SteamChild(SteamChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      frames_(std::move(other.frames_)),
      appid_(other.appid_),
      steam_id_(other.steam_id_),
      request_timeout_(other.request_timeout_),
      owed_replies_(other.owed_replies_),
      reaped_(other.reaped_),
      broken_(other.broken_),
      scratch_(std::move(other.scratch_)) {
    other.scratch_.clear();
}

SteamChild::~SteamChild() {
    if (pid_ > 0) {
        if (!reaped_) {
            // One that never reported ready may have made its directory already.
            if (scratch_.empty()) scratch_ = scratch_of(pid_, appid_);
            (void)::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        }
        log("child for appid " + std::to_string(appid_) + " reaped");
    }
    if (!scratch_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // frames_ goes with the handle; the reader thread ends at the dead
    // process's end of output.
}

std::expected<Bytes, BrokerError> SteamChild::request(std::span<const uint8_t> payload) {
    if (payload.size() > wire::kMaxPayload) return std::unexpected(BrokerError::other("response payload too large"));
    if (auto written = transport::write_all(stdin_fd_, wire::encode_frame(payload)); !written) {
        broken_ = true;
        return std::unexpected(written.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + request_timeout_;
    for (;;) {
        auto [frame, why] = frames_.recv_until(deadline);
        if (!frame) {
            if (why == chan::RecvError::Disconnected) {
                broken_ = true;
                return std::unexpected(BrokerError::other("steam child exited"));
            }
            ++owed_replies_;  // this request's reply may still come
            return std::unexpected(BrokerError::other("steam child timed out"));
        }
        if (owed_replies_ > 0) {
            --owed_replies_;
            log("discarding a late reply from the child for appid " + std::to_string(appid_));
            continue;
        }
        return std::move(*frame);
    }
}

bool SteamChild::alive() {
    if (!reaped_ && pid_ > 0) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {}
        reaped_ = r == pid_;
    }
    return !reaped_ && !broken_;
}

std::expected<wire::OkTicket, BrokerError> parse_ticket_reply(std::span<const uint8_t> reply) {
    auto ticket = wire::decode_ok_ticket(reply);
    if (ticket) return *ticket;
    switch (ticket.error()) {
        case wire::OkTicketError::NotOk:
            log(args::lossy(reply));
            return std::unexpected(BrokerError::other("steam refused to issue auth ticket"));
        case wire::OkTicketError::Short: return std::unexpected(BrokerError::other("short ticket response from child"));
        case wire::OkTicketError::Truncated: break;
    }
    return std::unexpected(BrokerError::other("truncated ticket"));
}

}  // namespace quarnel::keltrim::supervisor
