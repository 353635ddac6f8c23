// Sidecar frames and the byte streams they travel on.
//
// The frame (wire/frames.h) is the same between the client and the sidecar
// and between the sidecar and its per-game child, on pipes and TCP.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "main.h"
#include "wire/frames.h"

namespace quarnel::keltrim::transport {

using Bytes = wire::Bytes;

inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kRxLimit = 8192;

// Writes all of `data` to `fd`, repeating interrupted and partial writes. A
// write that accepts 0 bytes fails with "failed to write whole buffer".
std::expected<void, BrokerError> write_all(int fd, std::span<const uint8_t> data);

// The reader threads hand their payloads over on these; the receiver sees
// every payload sent before the sender went away, then "disconnected".
using FrameSender = chan::Sender<Bytes>;
using FrameReceiver = chan::Receiver<Bytes>;

// The reader-thread loop: reads `fd` until it ends, fails or carries a bad
// frame, sending each payload on `tx` in order; ends silently (dropping `tx`)
// also when the receiving side is gone. Does not close `fd`.
void deframe_into(int fd, FrameSender tx);

// ---------------------------------------------------------------------------
// Transports: a read of at most N bytes (0 at the end of input, or the errno)
// and a whole-buffer write.

class TcpTransport {
public:
    // Takes ownership of an accepted connection; switches Nagle off (a failure
    // to do so is ignored) and reads the peer's address for the label.
    explicit TcpTransport(int fd);
    TcpTransport(TcpTransport&& o) noexcept : fd_(std::exchange(o.fd_, -1)), peer_(std::move(o.peer_)) {}
    TcpTransport& operator=(TcpTransport&&) = delete;
    ~TcpTransport();

    const std::string& peer_label() const { return peer_; }
    std::expected<size_t, int> read(std::span<uint8_t> into);
    std::expected<void, BrokerError> write(std::span<const uint8_t> frame);

private:
    int fd_;
    std::string peer_;
};

// The process's own standard input and output (not closed by the transport);
// frames may go out on another descriptor than standard output.
class StdioTransport {
public:
    explicit StdioTransport(int out_fd = 1) : out_fd_(out_fd) {}
    std::expected<size_t, int> read(std::span<uint8_t> into);
    std::expected<void, BrokerError> write(std::span<const uint8_t> frame);

private:
    int out_fd_;
};

// "address:port" for an IPv4 or IPv6 socket address ("[::1]:27420").
std::string sockaddr_text(const void* sockaddr, size_t len);

// ---------------------------------------------------------------------------
// The framed reader and writer of a session or of the child.

template <class T>
class Framed {
public:
    explicit Framed(T transport) : transport_(std::move(transport)) { rx_.reserve(wire::kMaxPayload); }

    // The next payload; none at the end of input (a partial frame is dropped);
    // or an error.
    std::expected<std::optional<Bytes>, BrokerError> next_frame() {
        for (;;) {
            const wire::HeadInfo info = wire::inspect_head(rx_);
            switch (info.head) {
                case wire::Head::BadMagic:
                    return std::unexpected(BrokerError::other(wire::error_text(wire::FrameError::BadMagic)));
                case wire::Head::TooLarge:
                    return std::unexpected(BrokerError::other(wire::error_text(wire::FrameError::TooLarge)));
                case wire::Head::Frame: {
                    const auto end = rx_.begin() + long(wire::kHeaderSize + info.length);
                    Bytes payload(rx_.begin() + long(wire::kHeaderSize), end);
                    rx_.erase(rx_.begin(), end);
                    return std::optional<Bytes>(std::move(payload));
                }
                case wire::Head::Incomplete: break;
            }
            std::array<uint8_t, kReadChunk> area{};
            std::expected<size_t, int> got;
            do {
                got = transport_.read(area);
            } while (!got && got.error() == EINTR);
            if (!got) return std::unexpected(BrokerError::io_errno(got.error()));
            if (*got == 0) return std::optional<Bytes>();
            if (rx_.size() + *got > kRxLimit) return std::unexpected(BrokerError::other("rx buffer overflow"));
            rx_.insert(rx_.end(), area.begin(), area.begin() + *got);
        }
    }

    // Writes exactly one frame, in one write-all call.
    std::expected<void, BrokerError> send(std::span<const uint8_t> payload) {
        if (payload.size() > wire::kMaxPayload)
            return std::unexpected(BrokerError::other("response payload too large"));
        return transport_.write(wire::encode_frame(payload));
    }

private:
    T transport_;
    Bytes rx_;
};

}  // namespace quarnel::keltrim::transport
