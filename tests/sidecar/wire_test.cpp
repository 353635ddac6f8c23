// The binary replies both programs read: "ready " from a child, and the
// sb_connect reply the client checks against the challenge it asked for.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/frames.h"

namespace quarnel::wire {
namespace {

TEST(WireReady, OnlyAReadyFrameOfFourteenBytesOrMoreCarriesTheId) {
    const Bytes ready = encode_ready(0x1122334455667788ULL);
    ASSERT_EQ(ready.size(), kReadySize);
    Bytes longer = ready;
    longer.push_back('x');
    Bytes shorter(ready.begin(), ready.end() - 1);
    Bytes other = ready;
    other[5] = '_';  // "ready_"
    const struct {
        const char* name;
        Bytes frame;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {"exact", ready, 0x1122334455667788ULL},
        {"bytes after the id", longer, 0x1122334455667788ULL},
        {"thirteen bytes", shorter, std::nullopt},
        {"another prefix", other, std::nullopt},
        {"an err frame", encode_frame("err steam init failed"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_ready(c.frame), c.id) << c.name;
}

TEST(WireConnectReply, IsCheckedInTheClientsOrder) {
    const Bytes ticket = {1, 2, 3};
    const Bytes good = encode_connect_reply(-7, 99, ticket);
    ASSERT_EQ(good.size(), kConnectHeadSize + 3);
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
    Bytes trailing = good;
    trailing.push_back(0xEE);
    Bytes not_reply = good;
    not_reply[10] = ' ';  // "sb_connect "
    const struct {
        const char* name;
        Bytes reply;
        std::expected<std::size_t, ConnectError> want;  // the ticket's size
    } cases[] = {
        {"a ticket", good, 3},
        {"bytes after the ticket", trailing, 3},
        {"ten bytes", cut(good, 10), std::unexpected(ConnectError::NotConnectReply)},
        {"no line feed", not_reply, std::unexpected(ConnectError::NotConnectReply)},
        {"twenty-six bytes", cut(good, 26), std::unexpected(ConnectError::TruncatedReply)},
        // The challenge is judged before the length.
        {"another challenge, cut ticket", encode_connect_head(-8, 99, 1),
         std::unexpected(ConnectError::ChallengeMismatch)},
        {"length past the end", encode_connect_head(-7, 99, 1), std::unexpected(ConnectError::TruncatedTicket)},
        {"length past the end by much", encode_connect_head(-7, 99, 0xFFFFFFFF),
         std::unexpected(ConnectError::TruncatedTicket)},
        {"empty ticket", encode_connect_head(-7, 99, 0), std::unexpected(ConnectError::EmptyTicket)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = check_connect_reply(c.reply, -7);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) {
            EXPECT_EQ(got.error(), c.want.error());
            continue;
        }
        EXPECT_EQ(got->challenge, -7);
        EXPECT_EQ(got->steam_id, 99u);
        EXPECT_EQ(Bytes(got->ticket.begin(), got->ticket.end()), Bytes(ticket.begin(), ticket.begin() + long(*c.want)));
    }
}

TEST(WireFrames, TextAndByteBuffersEncodeAlike) {
    const std::string text = encode_frame<std::string>("sb_gamedir cstrike");
    const Bytes bytes = encode_frame("sb_gamedir cstrike");
    EXPECT_EQ(Bytes(text.begin(), text.end()), bytes);
    EXPECT_EQ(text.substr(0, 6), std::string("KTRM\x12\x00", 6));
    EXPECT_EQ(encode_header(0xFFFF), (Bytes{'K', 'T', 'R', 'M', 0xFF, 0xFF}));
    EXPECT_EQ(inspect_head(encode_header(kMaxPayload + 1)).head, Head::TooLarge);
}

}  // namespace
}  // namespace quarnel::wire
