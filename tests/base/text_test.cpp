#include "base/text.h"

#include <gtest/gtest.h>

namespace quarnel::text {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[1m", "\"\\u{1b}[1m\""},
        {"caf\xc3\xa9 \xe2\x9c\x95", "\"caf\xc3\xa9 \xe2\x9c\x95\""},
        {"bad\xff", "\"bad\\u{fffd}\""},
        {"it's", "\"it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
    EXPECT_EQ(debug_list({"/usr/bin/quarnel", "vexa://x"}), "[\"/usr/bin/quarnel\", \"vexa://x\"]");
    EXPECT_EQ(debug_list({}), "[]");
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \t "), "");
}

TEST(Switch, OnlyThreeSpellingsCount) {
    for (auto v : {"true", "on", "1"}) EXPECT_TRUE(is_switch_on(v)) << v;
    for (auto v : {"TRUE", "yes", "", " 1", "on "}) EXPECT_FALSE(is_switch_on(v)) << v;
}

}  // namespace
}  // namespace quarnel::text
