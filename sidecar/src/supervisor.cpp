#include "supervisor.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quarnel::keltrim::supervisor {

namespace {

std::expected<std::filesystem::path, BrokerError> own_program() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return std::unexpected(BrokerError::io_errno(errno));
    return std::filesystem::path(std::string(buf, size_t(n)));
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

    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(BrokerError::io_errno(errno));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return std::unexpected(BrokerError::io_errno(e));
    }

    const std::string appid_text = std::to_string(appid);
    std::string program_text = program.string();
    std::string child_flag = "--child";
    std::string appid_arg = appid_text;
    char* argv[] = {program_text.data(), child_flag.data(), appid_arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawn_err = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawn_err != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return std::unexpected(BrokerError::io_errno(spawn_err));
    }

    auto [tx, rx] = chan::channel<Bytes>();
    try {
        std::thread([fd = from_child[0], tx = std::move(tx)]() mutable { pump_frames(fd, std::move(tx)); }).detach();
    } catch (const std::system_error& e) {
        thread_spawn_failed(e);
    }
    SteamChild child(pid, to_child[1], std::move(rx), appid, options.request_timeout);

    auto [first, why] = child.frames_.recv_for(options.ready_timeout);
    if (!first) {
        return std::unexpected(
            BrokerError::other(why == chan::RecvError::Timeout ? "steam child timed out" : "steam child exited"));
    }
    if (auto steam_id = wire::decode_ready(*first)) {
        child.steam_id_ = *steam_id;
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
      owed_replies_(other.owed_replies_) {}

SteamChild::~SteamChild() {
    if (pid_ > 0) {
        (void)::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        log("child for appid " + std::to_string(appid_) + " reaped");
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // frames_ goes with the handle; the reader thread ends at the dead
    // process's end of output.
}

std::expected<Bytes, BrokerError> SteamChild::request(std::span<const uint8_t> payload) {
    if (payload.size() > wire::kMaxPayload) return std::unexpected(BrokerError::other("response payload too large"));
    if (auto written = transport::write_all(stdin_fd_, wire::encode_frame(payload)); !written) {
        return std::unexpected(written.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + request_timeout_;
    for (;;) {
        auto [frame, why] = frames_.recv_until(deadline);
        if (!frame) {
            if (why == chan::RecvError::Disconnected) {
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
