// The frames between the client, keltrim and keltrim's per-game child.
//
// A frame is the magic "KTRM", a 16-bit little-endian payload length (at most
// 4096) and the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarnel::wire {

inline constexpr std::array<std::uint8_t, 4> kMagic{'K', 'T', 'R', 'M'};
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kMaxPayload = 4096;

}  // namespace quarnel::wire
