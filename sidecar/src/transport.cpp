#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarnel::keltrim::transport {

std::expected<void, BrokerError> write_all(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL only applies to sockets; SIGPIPE is ignored process-wide anyway.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(BrokerError::send_errno(errno));
        }
        if (n == 0) return std::unexpected(BrokerError::send("failed to write whole buffer"));
        data = data.subspan(size_t(n));
    }
    return {};
}

void deframe_into(int fd, FrameSender tx) {
    wire::Deframer<Bytes> deframer;
    std::array<uint8_t, kReadChunk> area{};
    for (;;) {
        ssize_t n = ::read(fd, area.data(), area.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        deframer.feed(std::span(area.data(), size_t(n)));
        for (;;) {
            auto payload = deframer.next();
            if (!payload) return;  // a bad header ends it
            if (!*payload) break;
            if (!tx.send(std::move(**payload))) return;
        }
    }
}

std::string sockaddr_text(const void* sa, size_t len) {
    char host[INET6_ADDRSTRLEN] = {};
    const auto* base = static_cast<const sockaddr*>(sa);
    if (base->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = static_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (base->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        std::string text = "[" + std::string(host);
        if (in6->sin6_scope_id != 0) text += "%" + std::to_string(in6->sin6_scope_id);
        return text + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "<unknown>";
}

TcpTransport::TcpTransport(int fd) : fd_(fd), peer_("<unknown>") {
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) == 0) peer_ = sockaddr_text(&peer, len);
}

TcpTransport::~TcpTransport() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, int> TcpTransport::read(std::span<uint8_t> into) {
    ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    if (n < 0) return std::unexpected(errno);
    return size_t(n);
}

std::expected<void, BrokerError> TcpTransport::write(std::span<const uint8_t> frame) { return write_all(fd_, frame); }

std::expected<size_t, int> StdioTransport::read(std::span<uint8_t> into) {
    ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
    if (n < 0) return std::unexpected(errno);
    return size_t(n);
}

std::expected<void, BrokerError> StdioTransport::write(std::span<const uint8_t> frame) {
    // Unbuffered: the frame is out once write_all returns.
    return write_all(out_fd_, frame);
}

}  // namespace quarnel::keltrim::transport
