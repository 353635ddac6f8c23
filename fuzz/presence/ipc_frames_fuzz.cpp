// Fuzzes the Discord IPC frame reader with any bytes from the socket, cut
// into reads of fuzzer-chosen sizes no larger than the reader asks for,
// against a plain parse of the whole stream; each frame's payload goes
// through the JSON reading the client applies.
//
// Input: two bytes that seed the read sizes, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "net/discord_ipc.h"

using namespace quarnel::discord_ipc;

namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

struct Reference {
    std::vector<Frame> frames;
    bool too_large = false;
};

Reference parse_all(const std::string& b) {
    Reference ref;
    std::size_t at = 0;
    while (b.size() - at >= kHeaderSize) {
        std::uint32_t length = le32(b, at + 4);
        if (length > kMaxPayload) {
            ref.too_large = true;
            break;
        }
        if (b.size() - at - kHeaderSize < length) break;
        ref.frames.push_back({le32(b, at), b.substr(at + kHeaderSize, length)});
        at += kHeaderSize + length;
    }
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::uint32_t rng = data[0] | (std::uint32_t(data[1]) << 8);
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Reference ref = parse_all(stream);

    FrameReader reader;
    std::vector<Frame> got;
    std::size_t at = 0;
    bool failed = false;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            failed = true;
            CHECK(next.error().find("over the 65536-byte limit") != std::string::npos);
            break;
        }
        if (*next) {
            CHECK(got.size() < ref.frames.size());
            CHECK(**next == ref.frames[got.size()]);
            (void)parse_payload((*next)->payload);
            // What was read comes back unchanged through the writer's encoding.
            FrameReader again;
            again.feed(encode_frame(static_cast<Op>((*next)->opcode), (*next)->payload));
            auto same = again.next();
            CHECK(same && *same && **same == **next);
            got.push_back(std::move(**next));
            continue;
        }
        if (at == stream.size()) break;
        // Reads never go past the frame in hand, so the reader holds at most
        // one frame of the largest size.
        const std::size_t missing = reader.missing();
        CHECK(missing > 0 && missing <= kHeaderSize + kMaxPayload);
        rng = rng * 1103515245u + 12345u;
        const std::size_t want = (rng >> 8) % 3 == 0 ? missing : 1 + (rng >> 8) % 64;
        const std::size_t n = std::min({want, missing, stream.size() - at});
        reader.feed(std::string_view(stream).substr(at, n));
        at += n;
    }
    CHECK(got.size() == ref.frames.size());
    CHECK(failed == ref.too_large);
    return 0;
}
