#include "base/semver.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(Version, ParseAcceptsSemanticVersionsOnly) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.41.1+4", true},
        {"0.0.0", true},
        {"1.2.3-rc.1+build.007", true},
        {"1.2.3-0a.x-y", true},
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.3-01", false},
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-a..b", false},
        {"1.2.3+a_b", false},
        {" 1.2.3", false},
        {"v1.2.3", false},
        {"18446744073709551616.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Version::parse(c.text).has_value(), c.ok) << c.text;
    auto v = Version::parse("1.41.1+4");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->to_string(), "1.41.1+4");
    EXPECT_EQ(v->build, "4");
    EXPECT_TRUE(v->pre.empty());
}

TEST(Version, PrecedenceFollowsTheRules) {
    // Each version sorts strictly after the one before it.
    const char* ordered[] = {
        "1.0.0-1",      "1.0.0-2",       "1.0.0-10",         "1.0.0-99999999999999999999",
        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
        "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = Version::parse(ordered[i]), b = Version::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " / " << ordered[i + 1];
        EXPECT_EQ(a->compare(*b), -1) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_EQ(b->compare(*a), 1) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata does not count.
    EXPECT_EQ(Version::parse("1.41.1+4")->compare(*Version::parse("1.41.1+5")), 0);
    EXPECT_EQ(Version::parse("1.41.1+4")->compare(*Version::parse("1.41.1")), 0);
}

}  // namespace
}  // namespace quarnel
