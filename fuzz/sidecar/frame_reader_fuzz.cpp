// Fuzzes the framed reader and the reader threads' deframing over one byte
// stream cut into reads of fuzzer-chosen sizes, against a plain parse of
// the whole stream.
//
// Input: two bytes that seed the read sizes, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "transport.h"
#include "wire/frames.h"

using namespace quarnel::keltrim::transport;
using namespace quarnel::wire;

namespace {

struct Stream {
    const uint8_t* data;
    size_t size;
    size_t delivered = 0;
    size_t consumed = 0;  // bytes of the frames taken out so far
    uint32_t rng;
    std::vector<size_t> chunks;  // sizes of the reads made

    size_t next_chunk() {
        rng = rng * 1103515245u + 12345u;
        // Mostly small reads, sometimes whole-area ones.
        const uint32_t r = rng >> 8;
        return (r & 3) == 0 ? kReadChunk : 1 + (r % 64);
    }
};

struct FuzzTransport {
    Stream* s;
    std::expected<size_t, int> read(std::span<uint8_t> into) {
        // A read happens only while no complete frame (and no bad header) is
        // buffered.
        const std::span<const uint8_t> buffered(s->data + s->consumed, s->delivered - s->consumed);
        CHECK(inspect_head(buffered).head == Head::Incomplete);
        const size_t n = std::min({s->next_chunk(), into.size(), s->size - s->delivered});
        std::memcpy(into.data(), s->data + s->delivered, n);
        s->delivered += n;
        s->chunks.push_back(n);
        return n;
    }
    std::expected<void, quarnel::keltrim::BrokerError> write(std::span<const uint8_t>) { return {}; }
};

// The frames of the whole stream, and how the parse ended.
struct Reference {
    std::vector<Bytes> frames;
    Head end = Head::Incomplete;
};

Reference parse_all(std::span<const uint8_t> b) {
    Reference ref;
    for (;;) {
        const HeadInfo info = inspect_head(b);
        if (info.head != Head::Frame) {
            ref.end = info.head;
            return ref;
        }
        ref.frames.emplace_back(b.begin() + kHeaderSize, b.begin() + kHeaderSize + info.length);
        b = b.subspan(kHeaderSize + info.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t seed = data[0] | (uint32_t(data[1]) << 8);
    const std::span<const uint8_t> stream(data + 2, size - 2);
    const Reference ref = parse_all(stream);

    Stream s{stream.data(), stream.size(), 0, 0, seed, {}};
    Framed<FuzzTransport> framed(FuzzTransport{&s});
    std::vector<Bytes> got;
    std::string error;
    for (;;) {
        auto next = framed.next_frame();
        if (!next) {
            error = next.error().display();
            break;
        }
        if (!*next) break;
        CHECK(got.size() < ref.frames.size());
        CHECK(**next == ref.frames[got.size()]);
        s.consumed += kHeaderSize + (*next)->size();
        got.push_back(std::move(**next));

        // What was read comes back unchanged through the writer's encoding.
        Deframer<Bytes> d;
        d.feed(encode_frame(got.back()));
        auto again = d.next();
        CHECK(again && *again && **again == got.back());
    }
    if (error.empty()) {
        CHECK(got.size() == ref.frames.size() && ref.end == Head::Incomplete);
    } else if (error == "invalid frame magic") {
        CHECK(got.size() == ref.frames.size() && ref.end == Head::BadMagic);
    } else if (error == "frame too large") {
        CHECK(got.size() == ref.frames.size() && ref.end == Head::TooLarge);
    } else {
        CHECK(error == "rx buffer overflow");
        CHECK(s.delivered - s.consumed > kRxLimit);  // buffered plus the last read
    }

    // The reader threads' deframing, fed the same reads, yields the same
    // frames and stops at the same place (it has no buffer limit).
    Deframer<Bytes> d;
    std::vector<Bytes> pumped;
    std::optional<FrameError> stopped;
    auto drain = [&] {
        for (;;) {
            auto p = d.next();
            if (!p) {
                stopped = p.error();
                return;
            }
            if (!*p) return;
            pumped.push_back(std::move(**p));
        }
    };
    size_t at = 0;
    for (size_t n : s.chunks) {
        d.feed(stream.subspan(at, n));
        at += n;
        drain();
        if (stopped) break;
    }
    if (!stopped) {
        d.feed(stream.subspan(at));
        drain();
    }
    CHECK(pumped == ref.frames);
    CHECK(!stopped == (ref.end == Head::Incomplete));
    if (stopped) CHECK((*stopped == FrameError::BadMagic) == (ref.end == Head::BadMagic));
    return 0;
}
