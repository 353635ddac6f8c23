#include "net/sctp_streams.h"

#include <algorithm>

namespace quarnel::webrtc::sctp {

namespace {

// RFC 9260 (SCTP), RFC 8260 (I-DATA), RFC 6525 (stream reconfiguration).
constexpr std::size_t common_header = 12, chunk_header = 4;
constexpr std::uint8_t data = 0, i_data = 64, reconfig = 130;
constexpr std::uint16_t outgoing_reset = 13;

std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) { return std::uint16_t(p[at] << 8 | p[at + 1]); }

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }

}  // namespace

bool StreamLimit::set_up(std::uint16_t stream) {
    if (std::ranges::find(up_, stream) != up_.end()) return true;
    if (++set_ups_ > max_) return false;
    up_.push_back(stream);
    return true;
}

void StreamLimit::reset(std::uint16_t stream) { std::erase(up_, stream); }

bool StreamLimit::take(std::span<const std::uint8_t> packet) {
    if (exceeded_) return false;
    // A chunk that does not fit ends the packet for the stack as well.
    for (std::size_t at = common_header; at + chunk_header <= packet.size();) {
        std::uint8_t type = packet[at];
        std::uint16_t len = get16(packet, at + 2);
        if (len < chunk_header || at + len > packet.size()) break;
        auto chunk = packet.subspan(at, len);
        bool ok = true;
        if ((type == data || type == i_data) && len >= 10) {
            // Header, TSN, then the stream id (in both kinds).
            ok = set_up(get16(chunk, 8));
        } else if (type == reconfig) {
            for (std::size_t p = chunk_header; ok && p + 4 <= len;) {
                std::uint16_t ptype = get16(chunk, p), plen = get16(chunk, p + 2);
                if (plen < 4 || p + plen > len) break;
                // Request, response and last TSN, then the stream ids; a
                // list of none (every stream) sets none up.
                for (std::size_t s = p + 16; ptype == outgoing_reset && ok && s + 2 <= p + plen; s += 2) {
                    std::uint16_t stream = get16(chunk, s);
                    ok = set_up(stream);
                    reset(stream);
                }
                p += padded(plen);
            }
        }
        if (!ok) {
            exceeded_ = true;
            return false;
        }
        at += padded(len);
    }
    return true;
}

}  // namespace quarnel::webrtc::sctp
