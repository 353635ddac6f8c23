#include "net/discord_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace quarnel::discord_ipc {
namespace {

using SteadyClock = std::chrono::steady_clock;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// Milliseconds left until the deadline for poll(), at least 0.
int poll_ms(SteadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until the descriptor is ready for the events; false at the deadline.
std::expected<bool, std::string> wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, poll_ms(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

// The socket's peer runs as this user.
bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// A non-blocking connection to the socket at the path; none when nothing
// there accepts one in time.
std::optional<int> open_socket(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        auto ready = wait_ready(fd, POLLOUT, SteadyClock::now() + timeout);
        int err = 0;
        socklen_t len = sizeof err;
        if (ready && *ready && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
    // A socket of another user (a file planted in a shared folder) is passed
    // over like one that refuses.
    if (rc != 0 || !peer_is_this_user(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

}  // namespace

std::string encode_frame(Op op, std::string_view payload) {
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    put_u32(out, static_cast<std::uint32_t>(op));
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

void FrameReader::feed(std::string_view bytes) { buffer_.append(bytes); }

std::size_t FrameReader::missing() const {
    if (failed_) return 0;
    if (buffer_.size() < kHeaderSize) return kHeaderSize - buffer_.size();
    std::size_t length = get_u32(std::string_view(buffer_).substr(4, 4));
    if (length > kMaxPayload) return 0;
    std::size_t total = kHeaderSize + length;
    return buffer_.size() < total ? total - buffer_.size() : 0;
}

std::expected<std::optional<Frame>, std::string> FrameReader::next() {
    if (failed_) return std::unexpected(*failed_);
    if (buffer_.size() < kHeaderSize) return std::nullopt;
    std::string_view head(buffer_);
    std::uint32_t opcode = get_u32(head.substr(0, 4));
    std::uint32_t length = get_u32(head.substr(4, 4));
    if (length > kMaxPayload) {
        failed_ = fmt::format("frame of {} bytes is over the {}-byte limit", length, kMaxPayload);
        buffer_.clear();
        return std::unexpected(*failed_);
    }
    if (buffer_.size() < kHeaderSize + length) return std::nullopt;
    Frame f{opcode, buffer_.substr(kHeaderSize, length)};
    buffer_.erase(0, kHeaderSize + length);
    return f;
}

std::expected<nlohmann::json, std::string> parse_payload(std::string_view payload) {
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded()) return std::unexpected("the frame is not JSON");
    return j;
}

std::vector<std::filesystem::path> default_roots() {
    std::vector<std::filesystem::path> roots;
    auto add = [&](const std::filesystem::path& p) {
        if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
    };
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* v = std::getenv(name);
        if (v && *v) add(v);
    }
    add("/tmp");
    return roots;
}

std::vector<std::filesystem::path> socket_paths(const std::vector<std::filesystem::path>& roots) {
    std::vector<std::filesystem::path> paths;
    for (const auto& root : roots) {
        for (const char* sub : {"", "app/com.discordapp.Discord", "snap.discord"}) {
            std::filesystem::path dir = *sub ? root / sub : root;
            for (int i = 0; i <= 9; ++i) paths.push_back(dir / ("discord-ipc-" + std::to_string(i)));
        }
    }
    return paths;
}

Client::Client(std::string client_id, Options options)
    : client_id_(std::move(client_id)), options_(std::move(options)) {}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

std::expected<void, std::string> Client::connect() {
    close();
    for (const auto& path : socket_paths(options_.roots)) {
        if (auto fd = open_socket(path, options_.connect_timeout)) {
            fd_ = *fd;
            path_ = path;
            break;
        }
    }
    if (fd_ < 0) return std::unexpected("no Discord IPC socket accepts a connection");
    auto r = handshake();
    if (!r) {
        close();
        return std::unexpected("handshake: " + r.error());
    }
    return {};
}

std::expected<void, std::string> Client::handshake() {
    auto deadline = SteadyClock::now() + options_.connect_timeout;
    nlohmann::json hello = {{"v", 1}, {"client_id", client_id_}};
    if (auto w = write_all(encode_frame(Op::Handshake, hello.dump()), deadline); !w) return w;
    auto ready = receive_until(deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!ready->is_object() || ready->value("evt", nlohmann::json()) != "READY") {
        return std::unexpected("expected the READY dispatch, got " +
                               ready->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return {};
}

std::expected<void, std::string> Client::send(Op op, const nlohmann::json& payload) {
    if (fd_ < 0) return std::unexpected("not connected");
    auto bytes = encode_frame(op, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto r = write_all(bytes, SteadyClock::now() + options_.exchange_timeout);
    if (!r) close();
    return r;
}

std::expected<nlohmann::json, std::string> Client::receive() {
    if (fd_ < 0) return std::unexpected("not connected");
    return receive_until(SteadyClock::now() + options_.exchange_timeout);
}

std::expected<nlohmann::json, std::string> Client::receive_until(Deadline deadline) {
    for (;;) {
        auto frame = read_frame(deadline);
        if (!frame) {
            close();
            return std::unexpected(frame.error());
        }
        switch (static_cast<Op>(frame->opcode)) {
            case Op::Frame: {
                auto j = parse_payload(frame->payload);
                if (!j) close();
                return j;
            }
            case Op::Ping:
                if (auto w = write_all(encode_frame(Op::Pong, frame->payload), deadline); !w) {
                    close();
                    return std::unexpected(w.error());
                }
                break;
            case Op::Pong: break;
            case Op::Close: {
                auto j = parse_payload(frame->payload);
                std::string why = j && j->is_object() && j->contains("message") && (*j)["message"].is_string()
                                      ? (*j)["message"].get<std::string>()
                                      : std::string("no reason given");
                close();
                return std::unexpected("closed by Discord: " + why);
            }
            default: close(); return std::unexpected(fmt::format("unexpected opcode {}", frame->opcode));
        }
    }
}

std::expected<Frame, std::string> Client::read_frame(Deadline deadline) {
    FrameReader reader;
    char buf[4096];
    for (;;) {
        auto f = reader.next();
        if (!f) return std::unexpected(f.error());
        if (*f) return std::move(**f);
        std::size_t want = std::min(reader.missing(), sizeof buf);
        ssize_t n = ::recv(fd_, buf, want, 0);
        if (n > 0) {
            reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return std::unexpected("connection closed by Discord");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text(errno));
        auto ready = wait_ready(fd_, POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected("timed out");
    }
}

std::expected<void, std::string> Client::write_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text(errno));
        auto ready = wait_ready(fd_, POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected("timed out");
    }
    return {};
}

}  // namespace quarnel::discord_ipc
