// Sidecar frames and the byte streams they travel on.
//
// A frame is the magic "KTRM", a 16-bit little-endian payload length (at most
// 4096) and the payload. The same frame is used between the client and the
// sidecar and between the sidecar and its per-game child, on pipes and TCP.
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

namespace quarnel::keltrim::transport {

using Bytes = std::vector<uint8_t>;

// The fields of the binary messages ("ready ", "ok " and the sb_connect
// reply): numbers little-endian, text as its bytes.
inline void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put_u64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Byte by byte: g++ 12 warns falsely (-Wstringop-overflow) about a range
// insert of a string's characters into a byte vector.
inline void put_text(Bytes& out, std::string_view s) {
    for (char c : s) out.push_back(uint8_t(c));
}
// The field at `at`; the caller has checked that it is there.
inline uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
    return v;
}
inline uint64_t get_u64(std::span<const uint8_t> b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
    return v;
}
// Compared byte for byte (a char above 0x7F is negative, a byte is not).
inline bool starts_with(std::span<const uint8_t> b, std::string_view prefix) {
    return b.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), b.begin(), [](char c, uint8_t x) { return uint8_t(c) == x; });
}

inline constexpr std::array<uint8_t, 4> kMagic{'K', 'T', 'R', 'M'};
inline constexpr size_t kHeaderSize = 6;
inline constexpr size_t kMaxPayload = 4096;
inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kRxLimit = 8192;

// What the front of a receive buffer holds.
enum class Head { Incomplete, Frame, BadMagic, TooLarge };

struct HeadInfo {
    Head head;
    size_t length = 0;  // payload length, for Frame
};

// Judges the front of `buffered`: magic and length as soon as six bytes are
// there, the frame as complete once its payload is.
HeadInfo inspect_head(std::span<const uint8_t> buffered);

// The whole frame for `payload` in one buffer; the caller checks the size.
Bytes encode_frame(std::span<const uint8_t> payload);

// Writes all of `data` to `fd`, repeating interrupted and partial writes. A
// write that accepts 0 bytes fails with "failed to write whole buffer".
std::expected<void, BrokerError> write_all(int fd, std::span<const uint8_t> data);

// The reader threads hand their payloads over on these; the receiver sees
// every payload sent before the sender went away, then "disconnected".
using FrameSender = chan::Sender<Bytes>;
using FrameReceiver = chan::Receiver<Bytes>;

// The deframing of the reader threads, without the reading: bytes go in,
// payloads come out, and the first bad header stops it for good.
class Deframer {
public:
    void feed(std::span<const uint8_t> data) { buffer_.insert(buffer_.end(), data.begin(), data.end()); }
    // The next complete payload, or none (incomplete, or stopped).
    std::optional<Bytes> pop();
    bool stopped() const { return stopped_; }

private:
    Bytes buffer_;
    bool stopped_ = false;
};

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
    explicit Framed(T transport) : transport_(std::move(transport)) { rx_.reserve(kMaxPayload); }

    // The next payload; none at the end of input (a partial frame is dropped);
    // or an error.
    std::expected<std::optional<Bytes>, BrokerError> next_frame() {
        for (;;) {
            const HeadInfo info = inspect_head(rx_);
            switch (info.head) {
                case Head::BadMagic: return std::unexpected(BrokerError::other("invalid frame magic"));
                case Head::TooLarge: return std::unexpected(BrokerError::other("frame too large"));
                case Head::Frame: {
                    Bytes payload(rx_.begin() + kHeaderSize, rx_.begin() + kHeaderSize + info.length);
                    rx_.erase(rx_.begin(), rx_.begin() + kHeaderSize + info.length);
                    return std::optional<Bytes>(std::move(payload));
                }
                case Head::Incomplete: break;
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
        if (payload.size() > kMaxPayload) return std::unexpected(BrokerError::other("response payload too large"));
        return transport_.write(encode_frame(payload));
    }

private:
    T transport_;
    Bytes rx_;
};

}  // namespace quarnel::keltrim::transport
