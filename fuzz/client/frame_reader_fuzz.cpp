// The client's reader of keltrim's output: a byte stream cut into reads of
// fuzzer-chosen sizes gives the same payloads, and stops at the same framing
// error, as the stream judged frame by frame in one piece; the buffer never
// holds more than one frame and one read.
//
// Input: one byte that seeds the read sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "steam/ktrm.h"

using namespace quarnel;

namespace {

struct Parsed {
    std::vector<std::string> payloads;
    std::optional<wire::FrameError> error;
};

Parsed in_one_piece(std::string_view stream) {
    Parsed out;
    for (;;) {
        auto info = wire::inspect_head(wire::bytes_of(stream));
        if (info.head == wire::Head::Incomplete) return out;
        if (info.head == wire::Head::BadMagic) out.error = wire::FrameError::BadMagic;
        if (info.head == wire::Head::TooLarge) out.error = wire::FrameError::TooLarge;
        if (out.error) return out;
        out.payloads.emplace_back(stream.substr(wire::kHeaderSize, info.length));
        stream.remove_prefix(wire::kHeaderSize + info.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t rng = data[0];
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    const Parsed expected = in_one_piece(stream);

    ktrm::Deframer deframer;
    Parsed got;
    std::size_t pos = 0;
    while (pos < stream.size() && !got.error) {
        rng = rng * 1103515245u + 12345u;
        std::size_t read = (rng >> 8) % 3 == 0 ? 4096 : 1 + (rng >> 8) % 40;  // as read_frames reads
        std::string_view chunk = stream.substr(pos, read);
        pos += chunk.size();
        deframer.feed(chunk);
        CHECK(deframer.buffered() <= wire::kHeaderSize + wire::kMaxPayload + 4096);
        for (;;) {
            auto next = deframer.next();
            if (!next) {
                got.error = next.error();
                break;
            }
            if (!*next) break;
            got.payloads.push_back(std::move(**next));
        }
    }
    CHECK(got.payloads == expected.payloads);
    CHECK(got.error == expected.error);
    for (const auto& p : got.payloads) CHECK(p.size() <= wire::kMaxPayload);
    return 0;
}
