// The limit on the SCTP streams a remote sets up, over packets built here as
// a browser sends them: DATA and I-DATA chunks, bundled or alone, and the
// outgoing SSN resets of RE-CONFIG chunks.
#include "net/sctp_streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::webrtc::sctp {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, std::uint16_t(v >> 16));
    put16(b, std::uint16_t(v));
}

// A chunk with its header and the padding to four bytes.
Bytes chunk(std::uint8_t type, const Bytes& value) {
    Bytes c = {type, 0};
    put16(c, std::uint16_t(4 + value.size()));
    c.insert(c.end(), value.begin(), value.end());
    while (c.size() % 4) c.push_back(0);
    return c;
}

// A DATA chunk: TSN, stream id, sequence number, PPID and a payload whose
// length is not a multiple of four (the next chunk comes after padding).
Bytes data(std::uint16_t stream) {
    Bytes v;
    put32(v, 1000 + stream);
    put16(v, stream);
    put16(v, 0);
    put32(v, 50);
    v.insert(v.end(), {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'});
    return chunk(0, v);
}

// An I-DATA chunk: TSN, stream id, reserved, MID, PPID, payload.
Bytes idata(std::uint16_t stream) {
    Bytes v;
    put32(v, 2000 + stream);
    put16(v, stream);
    put16(v, 0);
    put32(v, 0);
    put32(v, 53);
    v.insert(v.end(), {1, 2, 3});
    return chunk(64, v);
}

// A RE-CONFIG chunk with one outgoing SSN reset request for the streams
// (none: every stream).
Bytes reset(const std::vector<std::uint16_t>& streams) {
    Bytes param;
    put16(param, 13);
    put16(param, std::uint16_t(16 + 2 * streams.size()));
    put32(param, 7);
    put32(param, 8);
    put32(param, 9);
    for (auto s : streams) put16(param, s);
    while (param.size() % 4) param.push_back(0);
    return chunk(130, param);
}

Bytes sack() { return chunk(3, Bytes(12, 0)); }

// A packet of the chunks after the common header (ports, tag, checksum).
Bytes packet(const std::vector<Bytes>& chunks) {
    Bytes p = {0x13, 0x88, 0x13, 0x88, 1, 2, 3, 4, 0, 0, 0, 0};
    for (const auto& c : chunks) p.insert(p.end(), c.begin(), c.end());
    return p;
}

Bytes streams_from(std::uint16_t first, int n) {
    Bytes all = packet({});
    for (int i = 0; i < n; ++i) {
        auto c = data(std::uint16_t(first + 2 * i));
        all.insert(all.end(), c.begin(), c.end());
    }
    return all;
}

TEST(SctpStreamLimit, CountsEveryStreamTheRemoteSetsUp) {
    struct Case {
        std::string what;
        std::vector<Bytes> packets;  // in order; all but the last pass
        bool last_passes;
        int set_ups;  // after the packets (those counted before a refusal included)
    };
    const std::vector<Case> cases = {
        {"the site's two channels and their traffic",
         {packet({data(1)}), packet({data(3)}), packet({data(1), data(3)})},
         true,
         2},
        {"a third at the limit of three", {packet({data(1), data(3)}), packet({sack(), data(5)})}, true, 3},
        {"a fourth, bundled behind other chunks",
         {packet({data(1), data(3), data(5)}), packet({sack(), data(1), data(7)})},
         false,
         4},
        {"four new streams in one packet", {packet({data(1), data(3), data(5), data(7)})}, false, 4},
        {"I-DATA counts as DATA", {packet({idata(1), idata(3), idata(5)}), packet({idata(9)})}, false, 4},
        {"a stream used again after its reset is set up anew",
         {packet({data(1), data(3)}), packet({reset({3})}), packet({data(3)}), packet({reset({3})}), packet({data(3)})},
         false,
         4},
        {"a reset of a stream that was never up sets it up",
         {packet({data(1)}), packet({reset({11, 13})}), packet({reset({15})})},
         false,
         4},
        {"a reset of every stream (no list) sets none up",
         {packet({data(1), data(3)}), packet({reset({})}), packet({data(5)})},
         true,
         3},
        {"a chunk that does not fit ends the packet", {packet({data(1), data(3), data(5), {0, 0, 0x40, 0}})}, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamLimit limit(3);
        for (std::size_t i = 0; i + 1 < c.packets.size(); ++i) ASSERT_TRUE(limit.take(c.packets[i])) << "packet " << i;
        EXPECT_EQ(limit.take(c.packets.back()), c.last_passes);
        EXPECT_EQ(limit.set_ups(), c.set_ups);
        EXPECT_EQ(limit.exceeded(), !c.last_passes);
    }
}

TEST(SctpStreamLimit, OncePastTheLimitNothingPasses) {
    StreamLimit limit(16);
    EXPECT_TRUE(limit.take(streams_from(1, 16)));
    EXPECT_TRUE(limit.take(streams_from(1, 16)));  // the same streams again
    EXPECT_FALSE(limit.take(streams_from(33, 1)));
    // Not even the traffic of the streams that were up.
    EXPECT_FALSE(limit.take(packet({data(1)})));
    EXPECT_FALSE(limit.take(packet({sack()})));
}

}  // namespace
}  // namespace quarnel::webrtc::sctp
