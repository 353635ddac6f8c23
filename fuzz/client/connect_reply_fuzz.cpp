// The check of keltrim's sb_connect reply: an accepted reply answers the
// challenge asked, carries a ticket of at least one byte inside the reply,
// and is, up to the ticket's end, exactly the reply written for that
// challenge, Steam id and ticket; a refused one is refused for the first
// rule it breaks.
//
// Input: four bytes of the challenge asked (little-endian), then the reply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "wire/frames.h"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t raw = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    int32_t challenge;
    std::memcpy(&challenge, &raw, sizeof challenge);
    wire::ByteView reply(data + 4, size - 4);

    auto checked = wire::check_connect_reply(reply, challenge);
    if (!checked) {
        // The rules in their order.
        bool prefix = wire::starts_with(reply, wire::kConnectPrefix);
        CHECK(!prefix == (checked.error() == wire::ConnectError::NotConnectReply));
        if (prefix && reply.size() < wire::kConnectHeadSize)
            CHECK(checked.error() == wire::ConnectError::TruncatedReply);
        return 0;
    }
    CHECK(checked->challenge == challenge);
    CHECK(!checked->ticket.empty());
    CHECK(checked->ticket.data() == reply.data() + wire::kConnectHeadSize);
    CHECK(wire::kConnectHeadSize + checked->ticket.size() <= reply.size());
    auto written = wire::encode_connect_reply(challenge, checked->steam_id, checked->ticket);
    CHECK(written.size() == wire::kConnectHeadSize + checked->ticket.size());
    CHECK(std::memcmp(written.data(), reply.data(), written.size()) == 0);
    return 0;
}
