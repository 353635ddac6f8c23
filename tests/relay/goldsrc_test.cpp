#include "relay/goldsrc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::relay::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes connectionless(char command, std::size_t extra = 4) {
    Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, std::uint8_t(command)};
    b.resize(b.size() + extra, 'x');
    return b;
}

// A sequenced datagram: the header's low 30 bits carry the number, the top
// bits are flags the check ignores.
Bytes sequenced(std::uint32_t seq, std::size_t size = 12, std::uint32_t flags = 0) {
    std::uint32_t h = (seq & 0x3FFFFFFF) | flags;
    Bytes b = {std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(h >> 16), std::uint8_t(h >> 24)};
    b.resize(size, 0);
    return b;
}

TEST(GoldSrcOk, HeadersAndLengths) {
    struct Case {
        const char* what;
        Bytes data;
        bool from_server, ok;
    } cases[] = {
        {"empty", {}, false, false},
        {"three bytes", {0xFF, 0xFF, 0xFF}, true, false},
        {"connectionless header alone", {0xFF, 0xFF, 0xFF, 0xFF}, false, false},
        {"connectionless header alone, server", {0xFF, 0xFF, 0xFF, 0xFF}, true, false},
        {"page T", {0xFF, 0xFF, 0xFF, 0xFF, 'T'}, false, true},
        {"server T", {0xFF, 0xFF, 0xFF, 0xFF, 'T'}, true, false},
        {"server I", connectionless('I'), true, true},
        {"page I", connectionless('I'), false, false},
        {"split of 8", {0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, false, false},
        {"split of 9", {0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5}, false, true},
        {"split of 9, server", {0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5}, true, true},
        {"sequenced of 7", sequenced(5, 7), false, false},
        {"sequenced of 8", sequenced(5, 8), false, true},
        {"sequenced with flag bits", sequenced(5, 8, 0xC0000000), true, true},
    };
    for (const auto& c : cases) {
        std::uint32_t hwm = 0;
        bool seen = false;
        EXPECT_EQ(goldsrc_ok(c.data, c.from_server, hwm, seen), c.ok) << c.what;
    }
}

TEST(GoldSrcOk, CommandBytesOfEachDirection) {
    const std::string server = "089ABDEFIJacdeijlmnpt";
    const std::string page = "TUVWabcdgijnpr";
    ASSERT_EQ(server.size(), 21u);
    ASSERT_EQ(page.size(), 14u);
    for (int c = 0; c < 256; ++c) {
        std::uint32_t hwm = 0;
        bool seen = false;
        auto d = connectionless(char(c), 0);
        EXPECT_EQ(goldsrc_ok(d, true, hwm, seen), server.find(char(c)) != std::string::npos) << "server " << c;
        EXPECT_EQ(goldsrc_ok(d, false, hwm, seen), page.find(char(c)) != std::string::npos) << "page " << c;
        EXPECT_FALSE(seen);
    }
}

TEST(GoldSrcOk, TheWindowAroundTheHighWaterMark) {
    struct Case {
        std::uint32_t hwm, seq;
        bool ok;
        std::uint32_t hwm_after;
    } cases[] = {
        {1000, 984, true, 1000},
        {1000, 983, false, 1000},
        {1000, 1256, true, 1256},
        {1000, 1257, false, 1000},
        {1000, 1000, true, 1000},
        {1000, 1001, true, 1001},
        // Below 16 nothing lies under the window's floor.
        {5, 0, true, 5},
        {5, 261, true, 261},
        {5, 262, false, 5},
        // Near the top of the 30-bit range small numbers do not wrap into it.
        {0x3FFFFFFF, 0, false, 0x3FFFFFFF},
        {0x3FFFFFFF, 0x3FFFFFEF, true, 0x3FFFFFFF},
        {0x3FFFFFFF, 0x3FFFFFEE, false, 0x3FFFFFFF},
    };
    for (const auto& c : cases) {
        std::uint32_t hwm = c.hwm;
        bool seen = true;
        EXPECT_EQ(goldsrc_ok(sequenced(c.seq), false, hwm, seen), c.ok) << c.hwm << " " << c.seq;
        EXPECT_EQ(hwm, c.hwm_after) << c.hwm << " " << c.seq;
        EXPECT_TRUE(seen);
    }
}

TEST(GoldSrcOk, TheFirstSequencedDatagramSetsTheMark) {
    std::uint32_t hwm = 7;
    bool seen = false;
    EXPECT_TRUE(goldsrc_ok(sequenced(123456), true, hwm, seen));
    EXPECT_TRUE(seen);
    EXPECT_EQ(hwm, 123456u);
    // A refused one changes nothing.
    EXPECT_FALSE(goldsrc_ok(sequenced(1), true, hwm, seen));
    EXPECT_EQ(hwm, 123456u);
    // Too short: refused before the mark is looked at.
    seen = false;
    EXPECT_FALSE(goldsrc_ok(sequenced(9, 7), true, hwm, seen));
    EXPECT_FALSE(seen);
}

TEST(GoldSrcCheck, SequencedAndSplitPassOnlyAfterAConnectionlessDatagram) {
    GoldSrcCheck check;
    Bytes split = {0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5};
    EXPECT_FALSE(check.client(sequenced(100)));
    EXPECT_FALSE(check.client(split));
    EXPECT_FALSE(check.open);
    // A refused connectionless datagram does not open it either.
    EXPECT_FALSE(check.client(connectionless('I')));
    EXPECT_FALSE(check.open);

    EXPECT_TRUE(check.client(connectionless('T')));
    EXPECT_TRUE(check.open);
    EXPECT_TRUE(check.client(sequenced(100)));
    EXPECT_TRUE(check.client(split));
    EXPECT_TRUE(check.client(sequenced(300)));
    EXPECT_FALSE(check.client(sequenced(1000)));  // out of the window
    EXPECT_EQ(check.client_hwm, 300u);
}

TEST(GoldSrcCheck, AConnectionlessDatagramResetsBothSides) {
    GoldSrcCheck check;
    ASSERT_TRUE(check.client(connectionless('g')));
    ASSERT_TRUE(check.client(sequenced(50)));
    ASSERT_TRUE(goldsrc_ok(sequenced(70000), true, check.server_hwm, check.server_seen));
    EXPECT_FALSE(check.client(sequenced(9000)));
    EXPECT_FALSE(goldsrc_ok(sequenced(5), true, check.server_hwm, check.server_seen));

    ASSERT_TRUE(check.client(connectionless('r')));
    EXPECT_EQ(check.client_hwm, 0u);
    EXPECT_EQ(check.server_hwm, 0u);
    EXPECT_FALSE(check.client_seen);
    EXPECT_FALSE(check.server_seen);
    EXPECT_TRUE(check.open);
    // Whatever their numbers, the next datagram of each side passes.
    EXPECT_TRUE(check.client(sequenced(9000)));
    EXPECT_TRUE(goldsrc_ok(sequenced(5), true, check.server_hwm, check.server_seen));
}

}  // namespace
}  // namespace quarnel::relay::agent
