// The limit on the streams a remote sets up, over a run of packets as a
// remote sends them: the first byte is the limit, then each packet is its
// length (two bytes, big-endian) and its bytes. Whatever the packets hold,
// no more set-ups than the limit are let through, and once a packet has been
// refused every later one is too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "net/sctp_streams.h"

using quarnel::webrtc::sctp::StreamLimit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    StreamLimit limit(std::uint16_t(data[0] % 32));
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    bool refused = false;
    while (rest.size() >= 2) {
        std::size_t len = std::size_t(rest[0] << 8 | rest[1]);
        rest = rest.subspan(2);
        if (len > rest.size()) len = rest.size();
        bool pass = limit.take(rest.first(len));
        rest = rest.subspan(len);
        CHECK(!(refused && pass));
        CHECK(pass == !limit.exceeded());
        CHECK(limit.set_ups() <= limit.max() + (limit.exceeded() ? 1 : 0));
        refused = refused || !pass;
    }
    return 0;
}
