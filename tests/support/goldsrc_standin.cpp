#include "goldsrc_standin.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quarnel::testing {

GoldSrcStandin::GoldSrcStandin(const std::string& address, Mode mode, std::uint16_t port) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot bind the GoldSrc stand-in to " + address);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
}

GoldSrcStandin::~GoldSrcStandin() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::vector<std::uint8_t>> GoldSrcStandin::received() const {
    std::lock_guard l(mutex_);
    return received_;
}

void GoldSrcStandin::send_to_last(const std::vector<std::uint8_t>& d) {
    std::lock_guard l(mutex_);
    if (last_) ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&*last_), sizeof *last_);
}

void GoldSrcStandin::serve() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
        ++datagrams_;
        bytes_ += n;
        {
            std::lock_guard l(mutex_);
            received_.push_back(d);
            last_ = from;
        }
        if (mode_ == Silent) continue;
        if (n >= 5 && d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF && d[3] == 0xFF) d[4] = 'A';
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace quarnel::testing
