#include "relay/mirror.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::relay::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t base = 1733250000123;  // 00 00 01 93 8d c0 24 fb
const Bytes base_bytes = {0x00, 0x00, 0x01, 0x93, 0x8d, 0xc0, 0x24, 0xfb};

MirrorRec rec(std::string data, std::uint64_t time, bool from_server) {
    return MirrorRec{Bytes(data.begin(), data.end()), time, from_server};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(MirrorBatch, EncodesHandComputedBytes) {
    struct Case {
        const char* what;
        std::vector<MirrorRec> records;
        Bytes want;
    } cases[] = {
        {"one server record at the base",
         {rec("abc", base, true)},
         cat({{0x01}, base_bytes, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}})},
        {"offsets 0 and 5000, both directions",
         {rec("x", base, false), rec("yz", base + 5000, true)},
         cat({{0x01},
              base_bytes,
              {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'x'},
              {0x01, 0x00, 0x00, 0x13, 0x88, 0x00, 0x02, 'y', 'z'}})},
        {"clock stepped back 3 ms: offset 0, the base stays the first record's",
         {rec("a", base, true), rec("b", base - 3, false)},
         cat({{0x01}, base_bytes, {0x01, 0, 0, 0, 0, 0x00, 0x01, 'a'}, {0x00, 0, 0, 0, 0, 0x00, 0x01, 'b'}})},
        {"2^32 - 1 ms fits, 2^32 ms is left out",
         {rec("a", base, false), rec("b", base + 0xFFFFFFFFull, false), rec("c", base + 0x100000000ull, true),
          rec("d", base + 1, true)},
         cat({{0x01},
              base_bytes,
              {0x00, 0, 0, 0, 0, 0x00, 0x01, 'a'},
              {0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 'b'},
              {0x01, 0, 0, 0, 1, 0x00, 0x01, 'd'}})},
        {"no records", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_batch(c.records), c.want) << c.what;
}

TEST(MirrorBatch, LongestDatagramIsCarriedWhole) {
    Bytes data(max_mirror_data);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<MirrorRec> records{{data, base + 1, true}};
    Bytes batch = encode_batch(records);
    ASSERT_EQ(batch.size(), 9u + 7u + 16384u);
    EXPECT_EQ(Bytes(batch.begin() + 9, batch.begin() + 16), (Bytes{0x01, 0, 0, 0, 0, 0x40, 0x00}));
    EXPECT_EQ(Bytes(batch.begin() + 16, batch.end()), data);

    // Lengths the two bytes would mangle never get in.
    records.push_back({Bytes(max_mirror_data + 1, 0xaa), base, false});
    records.push_back({Bytes{}, base, false});
    EXPECT_EQ(encode_batch(records), batch);
}

TEST(MirrorBatch, CompressesToOneZlibStreamThatDecodesToTheBatch) {
    std::vector<MirrorRec> records;
    for (int i = 0; i < 500; ++i) {
        std::string d =
            "\xff\xff\xff\xff"
            "info " +
            std::to_string(i);
        records.push_back(rec(d, base + i * 15, i % 2 == 0));
    }
    Bytes raw = encode_batch(records);
    auto packed = compress_batch(raw);
    ASSERT_TRUE(packed) << packed.error();
    ASSERT_GT(packed->size(), 6u);
    // RFC 1950 header of deflate at the default level 6 (level 1 gives 78 01,
    // level 9 gives 78 DA), and the Adler-32 of the batch at the end.
    EXPECT_EQ((*packed)[0], 0x78);
    EXPECT_EQ((*packed)[1], 0x9c);
    uLong adler = adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw.size()));
    Bytes tail(packed->end() - 4, packed->end());
    EXPECT_EQ(tail, (Bytes{static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                           static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)}));
    EXPECT_LT(packed->size(), raw.size());

    Bytes back(raw.size() + 16);
    uLongf len = back.size();
    ASSERT_EQ(uncompress(back.data(), &len, packed->data(), static_cast<uLong>(packed->size())), Z_OK);
    back.resize(len);
    EXPECT_EQ(back, raw);
}

TEST(MirrorPending, FlushIsDueAt131072CountedBytes) {
    PendingBatch pending;
    EXPECT_TRUE(pending.empty());
    // 993 bytes of data count 1000: 131 records make 131000, the 132nd
    // 132000.
    for (int i = 1; i <= 131; ++i) ASSERT_FALSE(pending.add({Bytes(993, 1), base, false})) << i;
    EXPECT_TRUE(pending.add({Bytes(993, 1), base, false}));
    EXPECT_EQ(pending.counted(), 132000u);
    auto taken = pending.take();
    EXPECT_EQ(taken.size(), 132u);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.counted(), 0u);

    // Exactly at the mark: eight records of 16384 counted bytes are due, one
    // byte less is not.
    for (int i = 0; i < 7; ++i) ASSERT_FALSE(pending.add({Bytes(16377, 1), base, false}));
    EXPECT_FALSE(pending.add({Bytes(16376, 1), base, false}));
    EXPECT_TRUE(pending.add({Bytes(1, 1), base, false}));
    pending.take();
    for (int i = 0; i < 7; ++i) ASSERT_FALSE(pending.add({Bytes(16377, 1), base, false}));
    EXPECT_TRUE(pending.add({Bytes(16377, 1), base, false}));
    pending.take();

    // A record too late for its batch still counts towards the mark.
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(pending.add({Bytes(16000, 1), base, false}));
    EXPECT_TRUE(pending.add({Bytes(3009, 1), base + 0x100000000ull, true}));
    auto late = pending.take();
    EXPECT_EQ(late.size(), 9u);
    EXPECT_EQ(encode_batch(late).size(), 9u + 8u * 16007u);
}

}  // namespace
}  // namespace quarnel::relay::agent
