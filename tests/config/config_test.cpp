#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/app_fixture.h"

namespace quarnel::config {
namespace {

// VEXA_ORIGIN for one test.
struct OriginEnv : testing::ScopedEnv {
    explicit OriginEnv(const char* value)
        : ScopedEnv("VEXA_ORIGIN", value ? std::optional<std::string>(value) : std::nullopt) {}
};

TEST(Origin, ReadsTheEnvironmentAndDropsTrailingSlashes) {
    struct Case {
        const char* env;
        std::string origin;
        std::string url;
    } cases[] = {
        {nullptr, "https://vexa.example", "https://vexa.example/"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"", "", "https://vexa.example/"},
        {"/", "", "https://vexa.example/"},
        {"https://Other.Example/ ", "https://Other.Example/ ", "https://other.example/"},
        {"not a url", "not a url", "https://vexa.example/"},
        {"\xff\xfe", "https://vexa.example", "https://vexa.example/"},
    };
    for (const auto& c : cases) {
        OriginEnv env(c.env);
        EXPECT_EQ(origin(), c.origin) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(origin_url().to_string(), c.url) << (c.env ? c.env : "(unset)");
    }
}

TEST(AppHost, BuiltInOriginAcceptsTheSiteAndItsSubdomains) {
    OriginEnv env(nullptr);
    struct Case {
        std::string host;
        bool expected;
    } cases[] = {
        {"vexa.example", true},       {"VEXA.EXAMPLE.", true},
        {"vexa.example...", true},    {"www.vexa.example", true},
        {"a.b.vexa.example", true},   {"evilvexa.example", false},
        {"vexa.example.evil", false}, {"", false},
        {"example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_host(c.host), c.expected) << c.host;
}

TEST(AppHost, OverridingOriginAcceptsOnlyItsOwnHost) {
    OriginEnv env("http://LocalHost:9000");
    EXPECT_TRUE(is_app_host("localhost"));
    EXPECT_TRUE(is_app_host("LOCALHOST."));
    EXPECT_FALSE(is_app_host("a.localhost"));
    EXPECT_FALSE(is_app_host("vexa.example"));
    EXPECT_FALSE(is_app_host("www.vexa.example"));
}

TEST(AppHost, WwwOriginStillAcceptsTheWholeSite) {
    OriginEnv env("https://www.vexa.example");
    EXPECT_TRUE(is_app_host("vexa.example"));
    EXPECT_TRUE(is_app_host("cdn.vexa.example"));
}

TEST(PlayPath, MatchesThePlayPageOnly) {
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {"/play", true},       {"/play/", true},   {"/PLAY///", true},  {"/play.html", true},
        {"/Play.HTML/", true}, {"/play/x", false}, {"/players", false}, {"/play.htm", false},
        {"/", false},          {"", false},        {"play", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_play_path(c.path), c.expected) << c.path;
}

TEST(Context, CarriesTheBuildsIdentity) {
    auto ctx = build_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->product_name, "Quarnel");
    EXPECT_EQ(ctx->main_binary_name, "quarnel");
    EXPECT_EQ(ctx->identifier, "net.quarnel.client");
    EXPECT_EQ(ctx->version.to_string(), "1.41.1+4");
    EXPECT_EQ(ctx->version.major, 1u);
    EXPECT_EQ(ctx->version.minor, 41u);
    EXPECT_EQ(ctx->version.patch, 1u);
    EXPECT_EQ(ctx->version.build, "4");
    EXPECT_EQ(ctx->deep_link_schemes(), (std::vector<std::string>{"vexa", "quarnel"}));
    EXPECT_EQ(ctx->plugins["updater"]["endpoints"][0],
              "https://vexa.example/quarnel/client/releases/latest/download/latest.json");
    EXPECT_EQ(ctx->plugins["updater"]["windows"]["installMode"], "passive");
    EXPECT_EQ(ctx->bundle_icons.front(), "icons/32x32.png");
    ASSERT_TRUE(ctx->default_window_icon);
    EXPECT_EQ(ctx->default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(ctx->default_window_icon->width, 32);
    for (auto key : {"/index.html", "/boot.css", "/boot.js", "/assets/BlackOpsOne.woff2"}) {
        const platform::Asset* a = ctx->asset(key);
        ASSERT_NE(a, nullptr) << key;
        EXPECT_FALSE(a->brotli.empty()) << key;
    }
}

TEST(Context, UpdateKeyCountsOnlyWhenNotBlank) {
    auto ctx = build_context();
    ASSERT_TRUE(ctx);
    for (auto [key, present] :
         std::initializer_list<std::pair<const char*, bool>>{{"", false}, {"  \n\t", false}, {"dW50cnVzdGVk", true}}) {
        ctx->plugins["updater"]["pubkey"] = key;
        EXPECT_EQ(ctx->has_update_pubkey(), present) << key;
    }
    ctx->plugins["updater"]["pubkey"] = 42;
    EXPECT_FALSE(ctx->has_update_pubkey());
}

TEST(Csp, ListsTheSiteItsWwwFormAndLoopback) {
    EXPECT_EQ(content_security_policy("https://vexa.example"),
              "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; connect-src https://vexa.example https://www.vexa.example http://localhost:* "
              "http://127.0.0.1:*; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
}

}  // namespace
}  // namespace quarnel::config
