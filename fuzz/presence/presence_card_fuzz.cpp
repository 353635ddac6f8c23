// Fuzzes the check of the page's presence cards with any text, and the
// activity message built from every card it accepts.
//
// Input: the card text as the bridge hands it over.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "check.h"
#include "config/config.h"
#include "services/discord.h"

using namespace quarnel;

namespace {

std::size_t scalars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += text::utf8_step(s, i).len) ++n;
    return n;
}

void check_text(const std::string& s) {
    CHECK(text::is_valid_utf8(s));
    CHECK(scalars(s) <= 128);
    CHECK(text::trim(s).size() == s.size() || scalars(s) == 128);
}

// Empty, an asset key, or an https URL on the site without a query.
void check_image(const std::string& s) {
    if (s.empty()) return;
    bool asset = s.size() <= 32 && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos;
    if (asset) return;
    auto url = Url::parse(s);
    CHECK(url && url->scheme() == "https" && url->host() && config::is_app_host(*url->host()));
    CHECK(!url->query() && s.size() <= 256 && text::trim(s) == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto card = discord::parse_card(input);
    if (size >= 2735) CHECK(!card && card.error() == "payload too large");
    if (!card) {
        CHECK(!card.error().empty());
        CHECK(text::is_valid_utf8(card.error()));
        return 0;
    }
    const discord::Presence& p = *card;
    for (const auto* t : {&p.details, &p.state, &p.large_text, &p.small_text}) check_text(*t);
    check_image(p.large_image);
    check_image(p.small_image);
    if (p.join_url) CHECK(!p.join_url->empty() && p.join_url->size() <= 512);
    CHECK(p.start >= 0);
    if (p.party) CHECK(p.party->second >= 1 && p.party->second <= 64 && p.party->first <= p.party->second);

    // The message Discord gets reads back as the same JSON.
    auto message = discord::activity_message(p, 1, "00000000-0000-4000-8000-000000000000");
    auto text = message.dump();
    CHECK(nlohmann::json::parse(text) == message);
    const auto& a = message["args"]["activity"];
    CHECK(a.contains("assets"));
    CHECK(a.contains("timestamps") == (p.start >= 1));
    CHECK(a.contains("buttons") == p.join_url.has_value());

    // Sending it without a worker is a silent no-op.
    discord::set_from_page(input);
    return 0;
}
