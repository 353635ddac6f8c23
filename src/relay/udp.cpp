// The exit's UDP socket and its reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <glib-unix.h>
#include <glib.h>

#include "relay/exit.h"

namespace quarnel::relay::agent {

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::open(const std::string& ipv4, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string("bind: ") + g_strerror(errno));
    std::shared_ptr<UdpSocket> sock(new UdpSocket(fd));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return std::unexpected(std::string("bind: ") + g_strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1)
        return std::unexpected(std::string("connect: ") + g_strerror(EINVAL));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return std::unexpected(std::string("connect: ") + g_strerror(errno));
    return sock;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::send(ByteView data) { return ::send(fd_, data.data(), data.size(), MSG_DONTWAIT) >= 0; }

UdpReader::UdpReader(std::shared_ptr<UdpSocket> socket, GMainContext* context,
                     std::function<bool(std::vector<std::uint8_t>)> on_data, std::function<void(std::string)> on_error)
    : socket_(std::move(socket)), on_data_(std::move(on_data)), on_error_(std::move(on_error)), buffer_(buffer_size) {
    source_ = g_unix_fd_source_new(socket_->fd(), GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_callback(source_, G_SOURCE_FUNC(&UdpReader::on_ready), this, nullptr);
    g_source_set_name(source_, "udp exit reader");
    g_source_attach(source_, context);
}

UdpReader::~UdpReader() { stop(); }

void UdpReader::stop() {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
}

int UdpReader::on_ready(int, unsigned, void* p) {
    auto* self = static_cast<UdpReader*>(p);
    // A bounded number per turn: the other sources of the context get theirs.
    for (int i = 0; i < 8; ++i) {
        ssize_t n = ::recv(self->socket_->fd(), self->buffer_.data(), self->buffer_.size(), MSG_DONTWAIT);
        if (n < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return G_SOURCE_CONTINUE;
            self->stop();
            auto on_error = std::move(self->on_error_);
            on_error(std::string("udp: ") + g_strerror(e));  // may destroy the reader
            return G_SOURCE_REMOVE;
        }
        std::vector<std::uint8_t> copy(self->buffer_.begin(), self->buffer_.begin() + n);
        // The handler may destroy the reader: nothing of it is touched after
        // a call that returned false or after it stopped.
        GSource* source = self->source_;
        g_source_ref(source);
        bool go_on = self->on_data_(std::move(copy));
        bool destroyed = g_source_is_destroyed(source);
        g_source_unref(source);
        if (destroyed) return G_SOURCE_REMOVE;
        if (!go_on) {
            self->stop();
            return G_SOURCE_REMOVE;
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace quarnel::relay::agent
