#include "base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/process.h"

namespace quarnel::log {
namespace {

TEST(LogLine, FormatIsDateTimeTargetLevelMessage) {
    // 2026-12-16 04:48:05 UTC
    EXPECT_EQ(format_line(1797396485, "quarnel_lib::game", Level::Warn, "hello"),
              "[2026-12-16][04:48:05][quarnel_lib::game][WARN] hello");
    EXPECT_EQ(format_line(0, "quarnel_lib", Level::Info, ""), "[1970-01-01][00:00:00][quarnel_lib][INFO] ");
    EXPECT_EQ(level_name(Level::Error), "ERROR");
    EXPECT_EQ(level_name(Level::Debug), "DEBUG");
}

// Texts from outside (deep links, page commands, peers' texts) never start
// a line of their own: control characters are written escaped, bytes that
// are no UTF-8 as \xNN, and every other text keeps its exact bytes.
TEST(LogLine, AMessageIsAlwaysOneLineAndOrdinaryTextKeepsItsBytes) {
    struct Case {
        const char* what;
        std::string message, written;
    } cases[] = {
        {"non-ASCII", "ignoring unusable deep link: other://connect/\u00fc:1",
         "ignoring unusable deep link: other://connect/\u00fc:1"},
        {"CJK and emoji", "\u4e16\u754c \U0001f3ae", "\u4e16\u754c \U0001f3ae"},
        {"no-break and line separators are no controls", "a\u00a0b\u2028c", "a\u00a0b\u2028c"},
        {"backslashes and quotes", R"(C:\dir\n "x")", R"(C:\dir\n "x")"},
        {"a forged line",
         "ignoring unusable deep link: vexa://x\n[2026-12-17][00:00:00][quarnel_lib][INFO] FORGED LINE",
         R"(ignoring unusable deep link: vexa://x\n[2026-12-17][00:00:00][quarnel_lib][INFO] FORGED LINE)"},
        {"CR, tab, NUL", std::string("a\rb\tc\0d", 7), R"(a\rb\tc\0d)"},
        {"terminal escape and DEL", "\x1b[31mred\x7f", R"(\u{1b}[31mred\u{7f})"},
        {"C1 controls: NEL and CSI", "a\u0085b\u009bc\u009f", R"(a\u{85}b\u{9b}c\u{9f})"},
        {"invalid bytes", "a\xff\xfe!", R"(a\xff\xfe!)"},
        {"a lone 8-bit CSI", "\x9b[31m", R"(\x9b[31m)"},
        {"cut sequence", "\xe2\x82 end", R"(\xe2\x82 end)"},
        {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
        {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"cut at the end", "\xf0\x9f\x8e", R"(\xf0\x9f\x8e)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(0, "t", Level::Warn, c.message), "[1970-01-01][00:00:00][t][WARN] " + c.written)
            << c.what;
    }
}

class LogFile : public ::testing::Test {
protected:
    void TearDown() override { reset(); }
    std::filesystem::path path() const { return dir.path() / "logs" / "quarnel.log"; }
    Config config(std::uint64_t limit = 2097152) const {
        Config c;
        c.to_stdout = false;
        c.file = path();
        c.max_file_size = limit;
        return c;
    }
    void prefill(std::size_t bytes) {
        std::filesystem::create_directories(path().parent_path());
        std::ofstream(path(), std::ios::binary) << std::string(bytes, 'x');
    }
    testing::TempDir dir;
};

TEST_F(LogFile, InfoIsWrittenDebugIsNot) {
    ASSERT_TRUE(init(config()));
    info("quarnel_lib", "one {}", 1);
    debug("quarnel_lib", "hidden");
    warn("quarnel_lib::bridge", "two");
    error("quarnel_lib::bridge", "three");
    std::string text = testing::read_file(path());
    std::regex re(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quarnel_lib\]\[INFO\] one 1
\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quarnel_lib::bridge\]\[WARN\] two
\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quarnel_lib::bridge\]\[ERROR\] three
$)");
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(LogFile, StartAppendsBelowTheLimitAndStartsAfreshAtIt) {
    struct Case {
        std::size_t existing;
        bool kept;
    } cases[] = {{0, true}, {2097151, true}, {2097152, false}, {3000000, false}};
    for (const auto& c : cases) {
        prefill(c.existing);
        ASSERT_TRUE(init(config()));
        std::string text = testing::read_file(path());
        EXPECT_EQ(text.size(), c.kept ? c.existing : 0u) << c.existing;
        reset();
    }
}

TEST_F(LogFile, ALineThatWouldPassTheLimitStartsANewFile) {
    ASSERT_TRUE(init(config(200)));
    std::string line = format_line(0, "t", Level::Info, std::string(50, 'a')) + "\n";  // 70 bytes
    for (int i = 0; i < 2; ++i) info("t", "{}", std::string(50, 'a'));
    EXPECT_EQ(testing::read_file(path()).size(), 2 * line.size());
    info("t", "{}", std::string(50, 'b'));  // 210 > 200: old file goes
    std::string text = testing::read_file(path());
    EXPECT_EQ(text.size(), line.size());
    EXPECT_NE(text.find("bbbb"), std::string::npos);
    EXPECT_EQ(text.find("aaaa"), std::string::npos);
}

TEST_F(LogFile, ExactlyAtTheLimitIsKept) {
    std::string line = format_line(0, "t", Level::Info, "m") + "\n";
    ASSERT_TRUE(init(config(2 * line.size())));
    info("t", "m");
    info("t", "m");
    EXPECT_EQ(testing::read_file(path()).size(), 2 * line.size());
}

TEST_F(LogFile, UnwritableFolderIsAnError) {
    std::ofstream(dir.path() / "logs") << "a file where the folder should be";
    auto r = init(config());
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace quarnel::log
