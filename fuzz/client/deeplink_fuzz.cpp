// Deep links: an accepted link names a server that reads again as the same
// address; the game is one of the known two. The deep-link event's payload
// (a JSON array of URLs) gives links that read the same once written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "check.h"
#include "shell/connect_target.h"

using namespace quarnel::deeplink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto target = parse_connect_target(text)) {
        auto again = validated(target->server);
        CHECK(again && again->server == target->server && !again->game_dir);
        CHECK(!target->game_dir || *target->game_dir == "cstrike" || *target->game_dir == "svencoop");
        // The plain link form reaches the same server.
        CHECK(parse_connect_target("vexa://connect/" + target->server) == again);
        CHECK(target->display().starts_with(target->server));
    }
    if (auto target = validated(text)) CHECK(validated(target->server) == target);
    if (auto urls = event_urls(text)) {
        for (const auto& u : *urls) {
            auto parsed = quarnel::Url::parse(u);
            CHECK(parsed && parsed->to_string() == u);
        }
    }
    return 0;
}
