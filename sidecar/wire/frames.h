// The frames and binary replies between the client, keltrim and keltrim's
// per-game child: the one definition of their layout, used by both programs,
// their test fakes, fuzzers and benchmarks.
//
// A frame is the magic "KTRM", a 16-bit little-endian payload length (at most
// 4096) and the payload; frames follow each other with nothing between them.
// Requests are text. Three replies carry binary fields, all little-endian:
//
//   ready       "ready " + Steam id (u64)                        child to keltrim
//   ok ticket   "ok " + Steam id (u64) + length n (u32) + ticket  child to keltrim
//   sb_connect  "sb_connect\n" + challenge (i32) + Steam id (u64)
//               + length n (u32) + ticket                          keltrim to client
//
// Header-only and without dependencies. Buffers are std::string or a byte
// vector (any container of char-sized values with push_back and insert).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarnel::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::array<std::uint8_t, 4> kMagic{'K', 'T', 'R', 'M'};
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kMaxPayload = 4096;

// Text seen as its bytes.
inline ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
template <class Buffer>
requires(sizeof(typename Buffer::value_type) == 1) ByteView bytes_of(const Buffer& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// Bytes seen as text.
inline std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---------------------------------------------------------------- fields

// Appends `v` as `width` little-endian bytes.
template <class Buffer>
void put_le(Buffer& out, std::uint64_t v, std::size_t width) {
    using T = typename Buffer::value_type;
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<T>((v >> (8 * i)) & 0xFF));
}
template <class Buffer>
void put_u16(Buffer& out, std::uint16_t v) {
    put_le(out, v, 2);
}
template <class Buffer>
void put_u32(Buffer& out, std::uint32_t v) {
    put_le(out, v, 4);
}
template <class Buffer>
void put_i32(Buffer& out, std::int32_t v) {
    put_le(out, static_cast<std::uint32_t>(v), 4);
}
template <class Buffer>
void put_u64(Buffer& out, std::uint64_t v) {
    put_le(out, v, 8);
}
// Byte by byte: g++ 12 warns falsely (-Wstringop-overflow) about a range
// insert of a string's characters into a byte vector.
template <class Buffer>
void put_bytes(Buffer& out, ByteView bytes) {
    using T = typename Buffer::value_type;
    for (std::uint8_t b : bytes) out.push_back(static_cast<T>(b));
}
template <class Buffer>
void put_text(Buffer& out, std::string_view s) {
    put_bytes(out, bytes_of(s));
}

// The field at `at`; the caller has checked that it is there.
inline std::uint64_t get_le(ByteView b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
    return v;
}
inline std::uint16_t get_u16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(get_le(b, at, 2)); }
inline std::uint32_t get_u32(ByteView b, std::size_t at) { return static_cast<std::uint32_t>(get_le(b, at, 4)); }
inline std::int32_t get_i32(ByteView b, std::size_t at) { return static_cast<std::int32_t>(get_u32(b, at)); }
inline std::uint64_t get_u64(ByteView b, std::size_t at) { return get_le(b, at, 8); }

// Compared byte for byte (a char above 0x7F is negative, a byte is not).
inline bool starts_with(ByteView b, std::string_view prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin(), [](char c, std::uint8_t x) {
               return static_cast<std::uint8_t>(c) == x;
           });
}

// ---------------------------------------------------------------- frames

// What the front of a receive buffer holds.
enum class Head { Incomplete, Frame, BadMagic, TooLarge };

struct HeadInfo {
    Head head;
    std::size_t length = 0;  // payload length, for Frame
};

// Judges the front of `buffered`: magic and length as soon as six bytes are
// there, the frame as complete once its payload is.
inline HeadInfo inspect_head(ByteView buffered) {
    if (buffered.size() < kHeaderSize) return {Head::Incomplete};
    if (!std::equal(kMagic.begin(), kMagic.end(), buffered.begin())) return {Head::BadMagic};
    const std::size_t length = get_u16(buffered, 4);
    if (length > kMaxPayload) return {Head::TooLarge};
    if (buffered.size() < kHeaderSize + length) return {Head::Incomplete};
    return {Head::Frame, length};
}

// The framing errors a reader meets, as both programs word them.
enum class FrameError { BadMagic, TooLarge };
inline std::string_view error_text(FrameError e) {
    return e == FrameError::BadMagic ? "invalid frame magic" : "frame too large";
}

// The six header bytes for a payload of `length` bytes; any 16-bit length,
// so that a test can announce one that readers refuse.
template <class Buffer = Bytes>
Buffer encode_header(std::uint16_t length) {
    Buffer out;
    put_bytes(out, kMagic);
    put_u16(out, length);
    return out;
}

// The whole frame for `payload` in one buffer; the caller keeps the payload
// within kMaxPayload.
template <class Buffer = Bytes>
Buffer encode_frame(ByteView payload) {
    Buffer out = encode_header<Buffer>(static_cast<std::uint16_t>(payload.size()));
    out.reserve(kHeaderSize + payload.size());
    put_bytes(out, payload);
    return out;
}
template <class Buffer = Bytes>
Buffer encode_frame(std::string_view payload) {
    return encode_frame<Buffer>(bytes_of(payload));
}

// Deframes a byte stream: feed it what was read, take complete payloads out.
// A framing error is judged as soon as the six header bytes are there and
// stays: the stream cannot be read past it.
template <class Buffer = Bytes>
class Deframer {
public:
    void feed(ByteView bytes) {
        // What was taken out goes before the buffer grows: it then never
        // holds more than one partial frame and one read.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
        put_bytes(buffer_, bytes);
    }
    void feed(std::string_view bytes) { feed(bytes_of(bytes)); }

    // The next complete payload, none while the frame is incomplete, or the
    // framing error.
    std::expected<std::optional<Buffer>, FrameError> next() {
        const ByteView rest = bytes_of(buffer_).subspan(start_);
        const HeadInfo info = inspect_head(rest);
        switch (info.head) {
            case Head::Incomplete: return std::optional<Buffer>();
            case Head::BadMagic: return std::unexpected(FrameError::BadMagic);
            case Head::TooLarge: return std::unexpected(FrameError::TooLarge);
            case Head::Frame: break;
        }
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + kHeaderSize);
        Buffer payload(first, first + static_cast<std::ptrdiff_t>(info.length));
        start_ += kHeaderSize + info.length;
        return std::optional<Buffer>(std::move(payload));
    }

    // Bytes held, including those already taken out since the last feed.
    std::size_t buffered() const { return buffer_.size(); }

private:
    Buffer buffer_;
    std::size_t start_ = 0;
};

// ---------------------------------------------------------------- child to keltrim

inline constexpr std::string_view kReadyPrefix = "ready ";
inline constexpr std::size_t kReadySize = 14;
inline constexpr std::string_view kOkPrefix = "ok ";
inline constexpr std::size_t kOkTicketHeadSize = 15;
// The answer to "term".
inline constexpr std::string_view kOk = "ok";

// The child's first frame once Steam runs.
template <class Buffer = Bytes>
Buffer encode_ready(std::uint64_t steam_id) {
    Buffer out;
    put_text(out, kReadyPrefix);
    put_u64(out, steam_id);
    return out;
}

// The Steam id of a "ready " frame of at least 14 bytes; none for any other.
inline std::optional<std::uint64_t> decode_ready(ByteView frame) {
    if (frame.size() < kReadySize || !starts_with(frame, kReadyPrefix)) return std::nullopt;
    return get_u64(frame, kReadyPrefix.size());
}

// The head of an "ok " ticket reply that announces `length` ticket bytes.
template <class Buffer = Bytes>
Buffer encode_ok_ticket_head(std::uint64_t steam_id, std::uint32_t length) {
    Buffer out;
    put_text(out, kOkPrefix);
    put_u64(out, steam_id);
    put_u32(out, length);
    return out;
}
template <class Buffer = Bytes>
Buffer encode_ok_ticket(std::uint64_t steam_id, ByteView ticket) {
    Buffer out = encode_ok_ticket_head<Buffer>(steam_id, static_cast<std::uint32_t>(ticket.size()));
    put_bytes(out, ticket);
    return out;
}

enum class OkTicketError {
    NotOk,      // does not start with "ok "
    Short,      // 14 bytes or fewer
    Truncated,  // the length passes the end
};
struct OkTicket {
    std::uint64_t steam_id;
    ByteView ticket;  // within the reply
};

// Reads the child's answer to "conn", checked in this order; bytes after the
// ticket are ignored.
inline std::expected<OkTicket, OkTicketError> decode_ok_ticket(ByteView reply) {
    if (!starts_with(reply, kOkPrefix)) return std::unexpected(OkTicketError::NotOk);
    if (reply.size() < kOkTicketHeadSize) return std::unexpected(OkTicketError::Short);
    const std::uint64_t n = get_u32(reply, 11);
    if (kOkTicketHeadSize + n > reply.size()) return std::unexpected(OkTicketError::Truncated);
    return OkTicket{get_u64(reply, 3), reply.subspan(kOkTicketHeadSize, static_cast<std::size_t>(n))};
}

// ---------------------------------------------------------------- keltrim to client

inline constexpr std::string_view kConnectPrefix = "sb_connect\n";
inline constexpr std::size_t kConnectHeadSize = 27;

template <class Buffer>
void put_connect_head(Buffer& out, std::int32_t challenge, std::uint64_t steam_id, std::uint32_t length) {
    put_text(out, kConnectPrefix);
    put_i32(out, challenge);
    put_u64(out, steam_id);
    put_u32(out, length);
}
// The head of an sb_connect reply that announces `length` ticket bytes (room
// for the head only: the length may be any).
template <class Buffer = Bytes>
Buffer encode_connect_head(std::int32_t challenge, std::uint64_t steam_id, std::uint32_t length) {
    Buffer out;
    out.reserve(kConnectHeadSize);
    put_connect_head(out, challenge, steam_id, length);
    return out;
}
template <class Buffer = Bytes>
Buffer encode_connect_reply(std::int32_t challenge, std::uint64_t steam_id, ByteView ticket) {
    Buffer out;
    out.reserve(kConnectHeadSize + ticket.size());
    put_connect_head(out, challenge, steam_id, static_cast<std::uint32_t>(ticket.size()));
    put_bytes(out, ticket);
    return out;
}

enum class ConnectError {
    NotConnectReply,    // shorter than 11 bytes, or not "sb_connect\n"
    TruncatedReply,     // shorter than 27 bytes
    ChallengeMismatch,  // another challenge than the one asked
    TruncatedTicket,    // the length passes the end
    EmptyTicket,        // a length of 0
};
struct ConnectReply {
    std::int32_t challenge;
    std::uint64_t steam_id;
    ByteView ticket;  // within the reply
};

// Checks an sb_connect reply against the challenge asked, in this order;
// bytes after the ticket are ignored.
inline std::expected<ConnectReply, ConnectError> check_connect_reply(ByteView reply, std::int32_t challenge) {
    if (!starts_with(reply, kConnectPrefix)) return std::unexpected(ConnectError::NotConnectReply);
    if (reply.size() < kConnectHeadSize) return std::unexpected(ConnectError::TruncatedReply);
    const std::int32_t got = get_i32(reply, 11);
    if (got != challenge) return std::unexpected(ConnectError::ChallengeMismatch);
    const std::uint64_t n = get_u32(reply, 23);
    if (kConnectHeadSize + n > reply.size()) return std::unexpected(ConnectError::TruncatedTicket);
    if (n == 0) return std::unexpected(ConnectError::EmptyTicket);
    return ConnectReply{got, get_u64(reply, 15), reply.subspan(kConnectHeadSize, static_cast<std::size_t>(n))};
}

}  // namespace quarnel::wire
