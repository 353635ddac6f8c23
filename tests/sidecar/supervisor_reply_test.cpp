// The supervisor's reading of the child's ticket reply and the sb_connect
// reply it builds for the client.
#include <gtest/gtest.h>

#include "supervisor.h"

namespace quarnel::keltrim::supervisor {
namespace {

// An "ok " reply that announces `n` ticket bytes and carries `ticket_bytes`.
Bytes ok_reply(uint64_t steam_id, uint32_t n, size_t ticket_bytes) {
    Bytes r = wire::encode_ok_ticket_head(steam_id, n);
    for (size_t i = 0; i < ticket_bytes; ++i) r.push_back(uint8_t(0xA0 + i));
    return r;
}

TEST(TicketReply, Table) {
    struct Case {
        const char* name;
        Bytes reply;
        std::optional<std::string> error;
        size_t ticket_size = 0;
    };
    const Bytes err = {'e', 'r', 'r', ' ', 'n', 'o'};
    Bytes fourteen = ok_reply(1, 0, 0);
    fourteen.pop_back();
    const Case cases[] = {
        {"err reply", err, "steam refused to issue auth ticket"},
        {"ok without space", {'o', 'k'}, "steam refused to issue auth ticket"},
        {"two bytes", {'o', 'k', 'x'}, "steam refused to issue auth ticket"},
        {"empty", {}, "steam refused to issue auth ticket"},
        {"fourteen bytes", fourteen, "short ticket response from child"},
        {"length past the end", ok_reply(1, 5, 4), "truncated ticket"},
        {"huge length", ok_reply(1, 0xFFFFFFFF, 4), "truncated ticket"},
        {"empty ticket", ok_reply(1, 0, 0), std::nullopt, 0},
        {"exact", ok_reply(1, 234, 234), std::nullopt, 234},
        {"bytes after the ticket are ignored", ok_reply(1, 5, 9), std::nullopt, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_ticket_reply(c.reply);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got->steam_id, 1u);
            EXPECT_EQ(got->ticket.size(), c.ticket_size);
            EXPECT_TRUE(std::equal(got->ticket.begin(), got->ticket.end(), c.reply.begin() + 15));
        }
    }
}

TEST(ConnectReply, LayoutFor234ByteTicket) {
    Bytes ticket(234);
    for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = uint8_t(i * 3);
    const Bytes reply = wire::encode_connect_reply(-2, 0x0110000100000001ULL, ticket);
    ASSERT_EQ(reply.size(), 261u);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 11), "sb_connect\n");
    EXPECT_EQ(Bytes(reply.begin() + 11, reply.begin() + 15), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(reply.begin() + 15, reply.begin() + 23), (Bytes{1, 0, 0, 0, 1, 0, 0x10, 0x01}));
    EXPECT_EQ(Bytes(reply.begin() + 23, reply.begin() + 27), (Bytes{234, 0, 0, 0}));
    EXPECT_EQ(Bytes(reply.begin() + 27, reply.end()), ticket);
}

}  // namespace
}  // namespace quarnel::keltrim::supervisor
