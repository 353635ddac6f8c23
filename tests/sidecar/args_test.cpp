// Request arguments: socket addresses, numbers, tokens, command words, and
// the text helpers for untrusted bytes.
#include <gtest/gtest.h>

#include "args.h"

namespace quarnel::keltrim::args {
namespace {

TEST(SocketAddrV4, Table) {
    struct Case {
        std::string_view text;
        std::optional<std::string> parsed;  // as written back
    };
    const Case cases[] = {
        {"1.2.3.4:27015", "1.2.3.4:27015"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"10.0.0.1:0027015", "10.0.0.1:27015"},  // port: leading zeros allowed
        {"1.2.3.4:00000000000000000001", "1.2.3.4:1"},
        {"1.2.3.04:1", std::nullopt},  // octet: no leading zero
        {"01.2.3.4:1", std::nullopt},
        {"1.2.3.00:1", std::nullopt},
        {"256.1.1.1:1", std::nullopt},
        {"1234.1.1.1:1", std::nullopt},
        {"1.2.3:1", std::nullopt},
        {"1.2.3.4.5:1", std::nullopt},
        {"1..3.4:1", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:99999999999999999999", std::nullopt},
        {"1.2.3.4:+1", std::nullopt},
        {"1.2.3.4:-1", std::nullopt},
        {"1.2.3.4:1a", std::nullopt},
        {" 1.2.3.4:1", std::nullopt},
        {"1.2.3.4:1 ", std::nullopt},
        {"+1.2.3.4:1", std::nullopt},
        {"a.b.c.d:1", std::nullopt},
        {"[::1]:1", std::nullopt},
        {"localhost:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto got = parse_socket_addr_v4(c.text);
        EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.parsed);
    }
}

TEST(SocketAddrV4, AddressNumberHasTheFirstOctetMostSignificant) {
    EXPECT_EQ(parse_socket_addr_v4("1.2.3.4:5")->ip_number(), 0x01020304u);
    EXPECT_EQ(parse_socket_addr_v4("255.0.0.1:5")->ip_number(), 4278190081u);
    EXPECT_EQ(parse_socket_addr_v4("1.2.3.4:27015")->port, 27015);
}

TEST(Numbers, SignedThirtyTwoBit) {
    const std::pair<std::string_view, std::optional<int32_t>> cases[] = {
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"+1", 1},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"+-1", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(parse_i32(text), want);
    }
}

TEST(Numbers, UnsignedThirtyTwoBitForTheChildAppId) {
    const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
        {"10", 10},           {"+10", 10},          {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"-1", std::nullopt}, {"-0", std::nullopt}, {"x", std::nullopt},         {"", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(parse_u32(text), want);
    }
}

TEST(Args, TokensAtAsciiWhitespaceButNotVerticalTab) {
    Args a("  one\ttwo\n\fthree\r\rfour\vfive  ");
    std::vector<std::string_view> tokens;
    while (auto t = a.next_token()) tokens.push_back(*t);
    EXPECT_EQ(tokens, (std::vector<std::string_view>{"one", "two", "three", "four\vfive"}));
}

TEST(Args, ErrorsNameTheField) {
    Args a("1.2.3.4:5 x 7 1.2.3.4");
    EXPECT_EQ(a.next_addr("ip addr").value().to_string(), "1.2.3.4:5");
    EXPECT_EQ(a.parse("challenge").error().display(), "failed to parse \"challenge\"");  // x
    EXPECT_EQ(a.parse("secure").value(), 7);
    EXPECT_EQ(a.parse("challenge").error().display(), "failed to parse \"challenge\"");  // an address
    EXPECT_EQ(a.parse("challenge").error().display(), "invalid args, missing \"challenge\"");
    EXPECT_EQ(a.next("gamedir").error().display(), "invalid args, missing \"gamedir\"");
    EXPECT_EQ(Args("nope").next_addr("ip addr").error().display(), "failed to parse \"ip addr\"");
    EXPECT_EQ(Args("").next_addr("ip addr").error().display(), "invalid args, missing \"ip addr\"");
}

TEST(SplitCommand, AtTheFirstUnicodeWhitespace) {
    struct Case {
        std::string_view text, command, rest;
    };
    const Case cases[] = {
        {"sb_gamedir cstrike", "sb_gamedir", "cstrike"},
        {"sb_gamedir  cstrike", "sb_gamedir", " cstrike"},
        {"sb_terminate", "sb_terminate", ""},
        {" sb_terminate", "", "sb_terminate"},
        {"", "", ""},
        {"sb_gamedir\vcstrike", "sb_gamedir", "cstrike"},
        {"sb_gamedir\xc2\xa0"
         "cstrike",
         "sb_gamedir", "cstrike"},  // NO-BREAK SPACE
        {"sb_gamedir\xe3\x80\x80"
         "cstrike",
         "sb_gamedir", "cstrike"},  // IDEOGRAPHIC SPACE
        {"sb_g\xc3\xa9medir x", "sb_g\xc3\xa9medir", "x"},
        {"sb_gamedir\xe2\x80\x8b"
         "x",
         "sb_gamedir\xe2\x80\x8bx", ""},  // ZERO WIDTH SPACE is not White_Space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto [command, rest] = split_command(c.text);
        EXPECT_EQ(command, c.command);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(Utf8, DecodingErrors) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"plain", std::nullopt},
        {"h\xc3\xa9llo \xf0\x9f\x98\x80", std::nullopt},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"x\xf0\x90\x80\x28", "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(utf8_error(bytes_of(text)), want);
    }
}

TEST(Utf8, LossyReplacesEachBadSequence) {
    EXPECT_EQ(lossy(bytes_of("a\xff"
                             "b")),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(lossy(bytes_of("\xe2\x82\x28")), "\xef\xbf\xbd(");
    EXPECT_EQ(lossy(bytes_of("ok\xe2\x82")), "ok\xef\xbf\xbd");
    EXPECT_EQ(lossy(bytes_of("h\xc3\xa9")), "h\xc3\xa9");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "\"\""},
        {"CONN", "\"CONN\""},
        {"fo\"o\\", "\"fo\\\"o\\\\\""},
        {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
        {std::string_view("\0\x01\x1b\x7f", 4), "\"\\0\\u{1}\\u{1b}\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},
        {"h\xc3\xa9", "\"h\xc3\xa9\""},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(quoted(text), want);
    }
}

TEST(Quoted, CutsAtACharacterBoundaryToFit) {
    EXPECT_EQ(quoted("abcdef", 8), "\"abcdef\"");
    EXPECT_EQ(quoted("abcdef", 7), "\"abcde\"");
    EXPECT_EQ(quoted("\x01\x01", 9), "\"\\u{1}\"");  // an escape is not split
    EXPECT_EQ(quoted("a\xc3\xa9", 4), "\"a\"");      // nor a character
    EXPECT_EQ(quoted("abc", 2), "\"\"");
}

TEST(BrokerError, DisplayTexts) {
    const std::pair<BrokerError, std::string_view> cases[] = {
        {BrokerError::steam_api("Some other failure"), "steam api error, Some other failure"},
        {BrokerError::create_socket("invalid socket address"), "create socket error, invalid socket address"},
        {BrokerError::send_errno(EPIPE), "send error, Broken pipe (os error 32)"},
        {BrokerError::io_errno(ENOENT), "io error, No such file or directory (os error 2)"},
        {BrokerError::invalid_string("incomplete utf-8 byte sequence from index 0"),
         "invalid string, incomplete utf-8 byte sequence from index 0"},
        {BrokerError::invalid_args("appid"), "invalid args, missing \"appid\""},
        {BrokerError::parse("steam id"), "failed to parse \"steam id\""},
        {BrokerError::other("unknown command"), "unknown command"},
    };
    for (const auto& [error, want] : cases) EXPECT_EQ(error.display(), want);
}

}  // namespace
}  // namespace quarnel::keltrim::args
