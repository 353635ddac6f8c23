// The splash's scripts and its navigation policy.
#include <gtest/gtest.h>

#include "shell/boot.h"

namespace quarnel::boot {
namespace {

TEST(CallBoot, WritesTheArgumentAsAJsonStringLiteral) {
    struct Case {
        std::string argument;
        std::string literal;
    } cases[] = {
        {"Starting\u2026", "\"Starting\u2026\""},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\path\)", R"("C:\\path\\")"},
        {"one\ntwo\r\tthree", R"("one\ntwo\r\tthree")"},
        {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
        // Page code in the text stays inside the literal.
        {"'); alert(1); ('", R"("'); alert(1); ('")"},
        {"", R"("")"},
        // Not UTF-8: cannot be written as JSON, so the literal is empty.
        {"bad \xff byte", R"("")"},
        {"\xc3", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call_boot("status", c.argument),
                  "try { window.__boot && window.__boot.status(" + c.literal + "); } catch (e) {}")
            << c.argument;
    }
    EXPECT_EQ(call_boot("error", ""), "try { window.__boot && window.__boot.error(\"\"); } catch (e) {}");
}

TEST(BootConfig, IsCompactJsonWithSortedKeysAndANumericTimeout) {
    EXPECT_EQ(
        config_script("https://vexa.example", "1.41.1+4"),
        R"(window.__BOOT_CFG__ = {"origin":"https://vexa.example","scheme":"vexacmd","timeoutMs":12000,"version":"1.41.1+4"};)");
    // The origin goes in unchanged, even empty or odd.
    EXPECT_EQ(config_script("", "1.41.1+4"),
              R"(window.__BOOT_CFG__ = {"origin":"","scheme":"vexacmd","timeoutMs":12000,"version":"1.41.1+4"};)");
    EXPECT_EQ(
        config_script("http://a\"b ", "1.0.0", 500),
        R"(window.__BOOT_CFG__ = {"origin":"http://a\"b ","scheme":"vexacmd","timeoutMs":500,"version":"1.0.0"};)");
}

TEST(SplashNavigation, FollowsTheSchemeAndHostTable) {
    struct Case {
        std::string url;
        Navigation decision;
    } cases[] = {
        {"vexacmd://boot/ready?ua=x", Navigation::Command}, {"vexacmd://boot/quit", Navigation::Command},
        {"VEXACMD://boot/quit", Navigation::Command},  // schemes are case-insensitive
        {"app://localhost/index.html", Navigation::Allow},  {"about:blank", Navigation::Allow},
        {"blob:app://localhost/0b7c", Navigation::Allow},   {"data:text/plain,hi", Navigation::Allow},
        {"http://localhost/", Navigation::Allow},           {"http://localhost:8080/x", Navigation::Allow},
        {"https://LOCALHOST:9/", Navigation::Allow},        {"http://dev.localhost/", Navigation::Allow},
        {"https://a.b.localhost:4443/", Navigation::Allow}, {"http://127.0.0.1:8080/", Navigation::Refuse},
        {"https://vexa.example/", Navigation::Refuse},      {"https://localhost.example/", Navigation::Refuse},
        {"http://notlocalhost/", Navigation::Refuse},       {"http://localhost.", Navigation::Refuse},
        {"file:///etc/passwd", Navigation::Refuse},         {"ftp://localhost/", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},        {"vexa://connect/1.2.3.4", Navigation::Refuse},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(navigation_decision(*url), c.decision) << c.url;
    }
}

}  // namespace
}  // namespace quarnel::boot
