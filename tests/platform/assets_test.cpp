// The embedded pages: what the asset scheme serves is the file in dist/,
// byte for byte (the splash script with the build's own origin), and data
// that does not decode is not served.
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/webview.h"
#include "support/process.h"

namespace quarnel::platform {
namespace {

TEST(EmbeddedAssets, DecodeToTheFilesTheyWereBuiltFrom) {
    auto ctx = config::build_context();
    ASSERT_TRUE(ctx);
    const std::filesystem::path dist = QUARNEL_SOURCE_DIR "/dist";
    for (const char* key : {"/index.html", "/boot.css", "/boot.js", "/assets/BlackOpsOne.woff2"}) {
        auto bytes = decode_asset(ctx->app_info(), key);
        ASSERT_TRUE(bytes) << key;
        std::filesystem::path built = std::string(key) == "/boot.js" ? std::filesystem::path(QUARNEL_DIST_DIR) : dist;
        EXPECT_EQ(*bytes, quarnel::testing::read_file(built / std::string(key).substr(1))) << key;
    }
    auto script = decode_asset(ctx->app_info(), "/boot.js");
    ASSERT_TRUE(script);
    EXPECT_NE(script->find("\"" + std::string(config::default_origin()) + "\""), std::string::npos);
    EXPECT_NE(script->find("\"" + std::string(config::default_host()) + "\""), std::string::npos);
    EXPECT_FALSE(decode_asset(ctx->app_info(), "/missing.html"));
    EXPECT_FALSE(decode_asset(ctx->app_info(), "index.html"));  // keys start with "/"
}

TEST(EmbeddedAssets, DataThatDoesNotDecodeIsNotServed) {
    auto built = config::build_context();
    ASSERT_TRUE(built);
    const platform::Asset good = *built->asset("/boot.css");
    static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    built->assets = {
        {"/garbage.css", "text/css", {garbage, sizeof garbage}, 10},
        // Intact data whose recorded size is wrong.
        {"/short.css", "text/css", good.brotli, good.size - 1},
        {"/long.css", "text/css", good.brotli, good.size + 1},
        {"/boot.css", "text/css", good.brotli, good.size},
    };
    EXPECT_FALSE(decode_asset(built->app_info(), "/garbage.css"));
    EXPECT_FALSE(decode_asset(built->app_info(), "/short.css"));
    EXPECT_FALSE(decode_asset(built->app_info(), "/long.css"));
    EXPECT_TRUE(decode_asset(built->app_info(), "/boot.css"));
}

}  // namespace
}  // namespace quarnel::platform
