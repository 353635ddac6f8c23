// Plausibility checks for the GoldSrc datagrams that an exit relays.
//
// The first four bytes, read as a little-endian 32-bit integer, tell the
// kind: -1 connectionless (a command byte follows), -2 split, anything else
// sequenced (the low 30 bits are the sequence number, which must stay in a
// window around the highest number seen from that side).
#pragma once

#include <cstdint>
#include <span>

namespace quarnel::relay::agent {

using ByteView = std::span<const std::uint8_t>;

// One datagram of one side: `hwm` and `seen` are that side's high-water mark
// and whether a sequenced datagram has set it; both change only when the
// datagram passes.
bool goldsrc_ok(ByteView data, bool from_server, std::uint32_t& hwm, bool& seen);

// The checks of one exit.
struct GoldSrcCheck {
    std::uint32_t client_hwm = 0;
    std::uint32_t server_hwm = 0;
    bool open = false;  // the page has sent a valid connectionless datagram
    bool client_seen = false;
    bool server_seen = false;

    // A datagram from the page. Split and sequenced ones pass only after
    // the page's first valid connectionless datagram; each valid
    // connectionless one starts the tracking of both sides afresh.
    bool client(ByteView data);
};

}  // namespace quarnel::relay::agent
