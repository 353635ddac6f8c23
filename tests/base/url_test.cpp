#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarnel {
namespace {

TEST(Url, ParseNormalisesWebSchemes) {
    struct Case {
        std::string in, out, host;
    } cases[] = {
        {"HTTPS://Vexa.Example", "https://vexa.example/", "vexa.example"},
        {"https://vexa.example:443/x?a=b#f", "https://vexa.example/x?a=b#f", "vexa.example"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "127.0.0.1"},
        {"vexacmd://App/Quit?x=a%20b+c", "vexacmd://App/Quit?x=a%20b+c", "App"},
        {"  https://x.test/\n", "https://x.test/", "x.test"},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->to_string(), c.out);
        EXPECT_EQ(u->host().value_or("<none>"), c.host);
    }
}

TEST(Url, RejectsRelativeAndBrokenUrls) {
    for (std::string bad : {"", "/", "no scheme", "https://", "https://a b/", "vexacmd://a:b/c"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
    // A NUL inside must not cut the URL short.
    for (std::string cut : {std::string("https://a.test/x\0y", 18), std::string("vexa://h:1\0/x", 13)}) {
        EXPECT_FALSE(Url::parse(cut)) << cut;
    }
}

TEST(Url, AuthorityLessUrlsHaveNoHost) {
    auto u = Url::parse("about:blank");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "about");
    EXPECT_FALSE(u->host());
    EXPECT_EQ(u->to_string(), "about:blank");
    auto empty = Url::parse("vexacmd://");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->host().value_or("<none>"), "");
}

TEST(Url, QueryPairsAreFormDecoded) {
    auto u = Url::parse("vexacmd://presence/set?p=a+b&k%3D=v%2B&&flag&bad=%zz&x=1&x=2");
    ASSERT_TRUE(u);
    std::vector<std::pair<std::string, std::string>> want{{"p", "a b"},   {"k=", "v+"}, {"flag", ""},
                                                          {"bad", "%zz"}, {"x", "1"},   {"x", "2"}};
    EXPECT_EQ(u->query_pairs(), want);
}

TEST(Url, AppendingPairsKeepsAnExistingQueryAndFragment) {
    auto u = Url::parse("https://vexa.example/?ref=home#top");
    ASSERT_TRUE(u);
    u->set_path("/play");
    u->append_query_pair("connect", "1.2.3.4:27015");
    u->append_query_pair("mod", "cstrike");
    EXPECT_EQ(u->to_string(), "https://vexa.example/play?ref=home&connect=1.2.3.4%3A27015&mod=cstrike#top");
}

// What the parser accepts, the writer writes so that it parses back to the
// same URL: no host appears from a path, and no host changes on the way.
TEST(Url, WrittenUrlsParseBackToTheSameUrl) {
    struct Case {
        std::string in, written;
    } cases[] = {
        {"x:/..//evil/path", "x:/.//evil/path"},  // a path of "//evil/path", not the host evil
        {"x:a/../..//b", "x:/.//b"},
        {"x:/.//a", "x:/.//a"},
        {"x:////a", "x:////a"},  // an empty host, then the path
        {"vexa://connect/h:1", "vexa://connect/h:1"},
        {"x://%41pp/quit", "x://App/quit"},
        {"x://a@/p", "x://a@/p"},
        {"x://u:p@h:99/a?q#f", "x://u:p@h:99/a?q#f"},
        {"x://[::1]:8/", "x://[::1]:8/"},
        {"http://b\xc3\xbc"
         "cher.test/",
         "http://xn--bcher-kva.test/"},
        {"https://a.test:0443/a/%2e%2E/x", "https://a.test/x"},  // escaped dots are dots
        {"x:?q#f", "x:?q#f"},
        {"x:", "x:"},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->to_string(), c.written) << c.in;
        auto again = Url::parse(u->to_string());
        ASSERT_TRUE(again) << c.written << ": " << again.error();
        EXPECT_EQ(again->to_string(), u->to_string());
        EXPECT_EQ(again->host(), u->host()) << c.in;
        EXPECT_EQ(again->port(), u->port()) << c.in;
        EXPECT_EQ(again->path(), u->path()) << c.in;
        EXPECT_EQ(again->query(), u->query()) << c.in;
        EXPECT_EQ(again->fragment(), u->fragment()) << c.in;
    }
}

// Hosts as browsers read them: a backslash is a slash in the authority and
// the path of the special schemes, and a host must not decode to something
// that reads differently when written.
TEST(Url, HostsFollowTheBrowserReading) {
    struct Case {
        std::string in;
        std::optional<std::string> host;  // none: refused
        std::string path;
    } cases[] = {
        {"http://evil.test\\@site.test/", "evil.test", "/@site.test/"},
        {"HTTPS:\\\\evil.test\\x?a\\b", "evil.test", "/x"},
        {"wss://evil.test\\x", "evil.test", "/x"},
        {"vexacmd://a\\@b/x", "b", "/x"},      // other schemes: the backslash is userinfo
        {"http://a%2541/", std::nullopt, ""},  // "%" after decoding
        {"vexacmd://a%2541/x", std::nullopt, ""},
        {"http://a%3Ab/", std::nullopt, ""},  // ":" outside an IPv6 address
        {"x://%5Ba%5D/", std::nullopt, ""},   // brackets after decoding
        {"x://[fe80::1%25eth0]/", std::nullopt, ""},
        {"http://%61.test/", "a.test", "/"},
        {"vexacmd://app;x/quit", std::nullopt, ""},  // ";" ends no host here
        {"vexacmd://a%3Bb/quit", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.in);
        if (!c.host) {
            EXPECT_FALSE(u) << c.in << " -> " << u->to_string();
            continue;
        }
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->host().value_or("<none>"), *c.host) << c.in;
        EXPECT_EQ(u->path(), c.path) << c.in;
    }
    // The query and the fragment keep their backslashes.
    auto q = Url::parse("http://a.test/p?x=\\#y\\");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->to_string(), "http://a.test/p?x=\\#y\\");
}

TEST(UrlEncoding, FormAndComponentRules) {
    EXPECT_EQ(url::form_encode("a b*-._~!:/"), "a+b*-._%7E%21%3A%2F");
    EXPECT_EQ(url::component_encode("a b*-._~!'()/:"), "a%20b*-._~!'()%2F%3A");
    EXPECT_EQ(url::form_decode("a+b%41%4"), "a bA%4");
    EXPECT_EQ(url::form_decode("caf%C3%A9"), "caf\xc3\xa9");
    EXPECT_EQ(url::form_decode("%FFx%C3"), "\xef\xbf\xbdx\xef\xbf\xbd");
    // A cut-off sequence is one replacement, as browsers decode it.
    EXPECT_EQ(url::form_decode("%E2%82x"), "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace quarnel
