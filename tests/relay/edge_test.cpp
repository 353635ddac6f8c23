#include "relay/edge.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::relay::agent {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s.append(unit);
    return s;
}

TEST(EdgePath, AcceptsOnlyAUserPathWithOneAuthToken) {
    const std::string e_acute = "\xc3\xa9";  // two bytes
    struct Case {
        std::string path;
        bool valid;
        const char* why;
    } cases[] = {
        {"/u/a?auth_token=x", true, "shortest"},
        {"/u/srv-1.eu:27015?auth_token=abc", true, "name with dots, colon, dash"},
        {"/u/A-Z.az:09?auth_token=x", true, "every kind of name byte"},
        {"/u/a?auth_token=a=b/c%20+~!$'()*,;@" + e_acute, true, "any other token byte, non-ASCII too"},
        {"/u/?auth_token=x", false, "empty name"},
        {"/u/a?auth_token=", false, "empty token"},
        {"/u/a?token=x", false, "another query key"},
        {"/u/a?Auth_token=x", false, "the key is case-sensitive"},
        {"/u/a?auth_token", false, "key without ="},
        {"/u/a?xauth_token=x", false, "key not first"},
        {"/u/a/b?auth_token=x", false, "slash in the name"},
        {"/u/a_b?auth_token=x", false, "underscore in the name"},
        {"/u/a b?auth_token=x", false, "space in the name"},
        {"/u/" + e_acute + "?auth_token=x", false, "non-ASCII name"},
        {"/p/a?auth_token=x", false, "another prefix"},
        {"/U/a?auth_token=x", false, "prefix is case-sensitive"},
        {"u/a?auth_token=x", false, "no leading slash"},
        {"/u/a", false, "no query"},
        {"/u/", false, "prefix only"},
        {"", false, "empty"},
        {"/u/a?auth_token=x y", false, "space in the token"},
        {"/u/a?auth_token=x#y", false, "# in the token"},
        {"/u/a?auth_token=x&y=1", false, "& in the token"},
        {"/u/a?auth_token=x?y", false, "second ? in the token"},
        {"/u/" + repeat("n", 300) + "?auth_token=x", true, "300-byte name"},
        {"/u/" + repeat("n", 301) + "?auth_token=x", false, "301-byte name"},
        {"/u/a?auth_token=" + repeat("t", 1024), true, "1024-byte token"},
        {"/u/a?auth_token=" + repeat("t", 1025), false, "1025-byte token"},
        {"/u/a?auth_token=" + repeat(e_acute, 512), true, "512 two-byte characters are 1024 bytes"},
        {"/u/a?auth_token=" + repeat(e_acute, 600), false, "600 two-byte characters are 1200 bytes"},
        {"/u/a?auth_token=" + repeat("t", 1023) + e_acute, false, "1025 bytes by the last character"},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_path(c.path), c.valid) << c.why << ": " << c.path;
}

TEST(EdgeUrl, EdgeTextIsPutInUnchanged) {
    EXPECT_EQ(probe_url("edge-1.vexa.example"), "wss://edge-1.vexa.example/p");
    EXPECT_EQ(probe_url("127.0.0.1:4443"), "wss://127.0.0.1:4443/p");
    EXPECT_EQ(session_url("edge-1.vexa.example", "/u/srv-1:27015?auth_token=abc", "v.1"),
              "wss://edge-1.vexa.example/u/srv-1:27015?auth_token=abc&via=v.1");
    EXPECT_EQ(session_url("127.0.0.1:4443", "/u/a?auth_token=x", ""), "wss://127.0.0.1:4443/u/a?auth_token=x&via=");
}

}  // namespace
}  // namespace quarnel::relay::agent
