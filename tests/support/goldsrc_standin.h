// A stand-in GoldSrc game server: one UDP socket on a given address, served
// on a thread of its own. Echo answers a connectionless datagram of the
// player with a connectionless server answer ("A" and the same rest) and
// echoes every other datagram; Silent answers nothing. It counts what
// arrives and can send a datagram of the test's choosing to the last
// sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace quarnel::testing {

class GoldSrcStandin {
public:
    enum Mode { Echo, Silent };
    // Port 0: a free one.
    GoldSrcStandin(const std::string& address, Mode mode, std::uint16_t port = 0);
    ~GoldSrcStandin();
    GoldSrcStandin(const GoldSrcStandin&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t datagrams() const { return datagrams_; }
    std::uint64_t bytes() const { return bytes_; }
    std::vector<std::vector<std::uint8_t>> received() const;
    void send_to_last(const std::vector<std::uint8_t>& datagram);

private:
    void serve();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    Mode mode_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<std::uint64_t> datagrams_{0}, bytes_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> received_;
    std::optional<sockaddr_in> last_;
};

}  // namespace quarnel::testing
