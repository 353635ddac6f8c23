// UDP exits: one socket of a peer's own towards one public game server, the
// reader that turns the server's datagrams into events on the relay's
// context, the exit's record and the report that ends it, and the live-exit
// count per target.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mailbox.h"
#include "relay/goldsrc.h"
#include "relay/mirror_rec.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace quarnel::relay::agent {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Live exits per target text ("host:port").
using Targets = std::map<std::string, std::uint32_t>;

// One exit to the target has ended or failed to open: a count above 1 goes
// down by one, a count of 1 (or 0) goes away, an unknown target stays
// unknown. The caller holds the session state's lock.
void release_target(Targets& targets, const std::string& target);

// A UDP socket bound to any local IPv4 address and a free port and connected
// to one server, so that it only exchanges datagrams with that server.
class UdpSocket {
public:
    // "bind: {e}" or "connect: {e}" with the system's error text.
    static std::expected<std::shared_ptr<UdpSocket>, std::string> open(const std::string& ipv4, std::uint16_t port);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    // One datagram to the server; errors are the caller's to ignore.
    bool send(ByteView data);

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_;
};

// Reads the server's datagrams on a context, into a buffer of 16384 bytes (a
// longer datagram arrives cut to that). Each datagram goes to on_data (false:
// the peer is gone, the reader ends); a receive error goes once to on_error as
// "udp: {e}" and ends the reader. At most a few datagrams are read per turn
// of the context. Destroying the reader stops it at once; created and
// destroyed on the context's thread.
class UdpReader {
public:
    static constexpr std::size_t buffer_size = 16384;

    UdpReader(std::shared_ptr<UdpSocket> socket, GMainContext* context,
              std::function<bool(std::vector<std::uint8_t>)> on_data, std::function<void(std::string)> on_error);
    ~UdpReader();
    UdpReader(const UdpReader&) = delete;

    bool running() const { return source_ != nullptr; }

private:
    static int on_ready(int fd, unsigned condition, void* self);
    void stop();

    std::shared_ptr<UdpSocket> socket_;
    std::function<bool(std::vector<std::uint8_t>)> on_data_;
    std::function<void(std::string)> on_error_;
    GSource* source_ = nullptr;
    std::vector<std::uint8_t> buffer_;
};

// One open exit of one peer.
struct Exit {
    using Instant = std::chrono::steady_clock::time_point;

    std::string grant;   // the exit grant id, reported to the central service
    std::string target;  // "a.b.c.d:port", key of the live-exit count
    Instant opened{};
    Instant last{};  // last datagram that passed the check, either way
    std::shared_ptr<UdpSocket> socket;
    std::unique_ptr<UdpReader> reader;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::optional<mailbox::Sender<MirrorRec>> mirror;
    GoldSrcCheck check;
    bool server_answered = false;
    bool client_sent = false;
};

// The report that ends an exit, as the central service receives it:
// {"bytes_down","bytes_up","grant","reason","state","t":"relay_session"}.
std::string exit_report(const Exit& exit, std::string_view state, std::string_view reason);

}  // namespace quarnel::relay::agent
