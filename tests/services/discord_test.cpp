// Rich presence in process: the page's presence cards, the activity messages
// Discord is sent, the application id and the worker's start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <regex>
#include <set>

#include "base/url.h"
#include "services/discord.h"
#include "support/app_fixture.h"
#include "support/discord_standin.h"
#include "support/process.h"

namespace quarnel::discord {

std::ostream& operator<<(std::ostream& os, const Presence& p) {
    os << "{details=" << p.details << " state=" << p.state << " large=" << p.large_image << "/" << p.large_text
       << " small=" << p.small_image << "/" << p.small_text << " join=" << p.join_url.value_or("-")
       << " start=" << p.start;
    if (p.party) os << " party=" << p.party->first << "/" << p.party->second;
    return os << "}";
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;

// The page's encoding of a card, written here on its own: base64 of the
// bytes, URL-safe alphabet without padding unless the standard form is asked.
std::string base64(std::string_view bytes, bool standard = false) {
    const char* alphabet = standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v =
            (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (standard) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::string card(const json& j) { return base64(j.dump()); }

// A card {"v":1,"details":"xx…"} whose JSON is exactly n bytes.
std::string card_of_bytes(std::size_t n) {
    std::string text = json{{"v", 1}, {"details", ""}}.dump();
    text.insert(text.find("\"\"") + 1, std::string(n - text.size(), 'x'));
    EXPECT_EQ(text.size(), n);
    return base64(text);
}

Presence with(std::function<void(Presence&)> f) {
    Presence p;
    f(p);
    return p;
}

// A presence with every field set.
Presence full() {
    return with([](Presence& p) {
        p.details = "In a competitive match";
        p.state = "de_dust2 · 12/32";
        p.large_image = "icon";
        p.large_text = "Vexa";
        p.small_image = "cs";
        p.small_text = "Counter-Strike 1.6";
        p.join_url = "https://vexa.example/play?connect=1.2.3.4:27015";
        p.start = 1700000000;
        p.party = {{3, 8}};
    });
}

class Cards : public ::testing::Test {
protected:
    ScopedEnv origin{"VEXA_ORIGIN", std::nullopt};  // the built-in https://vexa.example
};

TEST_F(Cards, SizeEncodingAndVersion) {
    Presence v1;
    std::string size_ok = card_of_bytes(2048);
    std::string size_over = card_of_bytes(2049);
    json unicode = {{"v", 1}, {"details", "Füße ~?>?"}};
    std::string standard = base64(unicode.dump(), true);
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    ASSERT_NE(standard.find('='), std::string::npos);
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"2735 bytes, not even base64", std::string(2735, '!'), "payload too large"},
        {"2731 characters, 2048 bytes", size_ok, ""},
        {"2732 characters, 2049 bytes", size_over, "payload too large"},
        {"2733 characters", size_over + "A", "payload too large"},
        {"2734 characters", card_of_bytes(2050), "payload too large"},
        {"standard alphabet with padding", standard, ""},
        {"the URL-safe form of it", base64(unicode.dump()), ""},
        {"what follows the padding is ignored", base64("{\"v\":1}", true) + "%%", ""},
        {"a character of neither alphabet", card(json{{"v", 1}}) + "!", "payload is not base64url"},
        {"a blank (form decoding of +)", "eyJ2Ijox fQ", "payload is not base64url"},
        {"empty", "", "bad json: "},
        {"not JSON", base64("{\"v\":1"), "bad json: "},
        {"two values", base64("{\"v\":1} {}"), "bad json: "},
        {"invalid UTF-8 in a string", base64("{\"v\":1,\"details\":\"\xff\"}"), "bad json: "},
        {"v 2", card(json{{"v", 2}}), "unsupported card version (want 1)"},
        {"v the string 1", card(json{{"v", "1"}}), "unsupported card version (want 1)"},
        {"v 1.0", base64("{\"v\":1.0}"), "unsupported card version (want 1)"},
        {"no v", card(json{{"details", "x"}}), "unsupported card version (want 1)"},
        {"an array", base64("[1]"), "unsupported card version (want 1)"},
        {"unknown keys", card(json{{"v", 1}, {"colour", "red"}}), ""},
    };
    for (const auto& c : cases) {
        auto r = parse_card(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else if (c.error == "bad json: ") {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().rfind("bad json: ", 0), 0u) << c.name << ": " << r.error();
            EXPECT_GT(r.error().size(), 10u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    EXPECT_EQ(*parse_card(standard), *parse_card(base64(unicode.dump())));
    EXPECT_EQ(parse_card(standard)->details, "Füße ~?>?");
}

TEST_F(Cards, FieldsPartyJoinUrlAndStart) {
    std::string long_https = "https://vexa.example/" + std::string(512 - 21, 'a');
    ASSERT_EQ(long_https.size(), 512u);
    struct Case {
        const char* name;
        json fields;
        std::expected<Presence, std::string> expected;
    } cases[] = {
        {"everything",
         {{"details", "  In a competitive match "},
          {"state", "de_dust2 · 12/32"},
          {"largeImage", "icon"},
          {"largeText", "Vexa"},
          {"smallImage", " cs "},
          {"smallText", "Counter-Strike 1.6"},
          {"joinUrl", "https://vexa.example/play?connect=1.2.3.4:27015"},
          {"start", 1700000000},
          {"partySize", 3},
          {"partyMax", 8}},
         full()},
        {"other JSON types count as absent",
         {{"details", 5}, {"state", nullptr}, {"largeImage", json::array()}, {"joinUrl", 1}, {"start", "9"}},
         Presence{}},
        {"party 0 of 4", {{"partySize", 0}, {"partyMax", 4}}, with([](Presence& p) {
             p.party = {{0, 4}};
         })},
        {"party 64 of 64", {{"partySize", 64}, {"partyMax", 64}}, with([](Presence& p) {
             p.party = {{64, 64}};
         })},
        {"party 5 of 4", {{"partySize", 5}, {"partyMax", 4}}, Presence{}},
        {"party max 0", {{"partySize", 0}, {"partyMax", 0}}, Presence{}},
        {"party max 65", {{"partySize", 1}, {"partyMax", 65}}, Presence{}},
        {"party size -1", {{"partySize", -1}, {"partyMax", 4}}, Presence{}},
        {"party max as a float", {{"partySize", 1}, {"partyMax", 4.0}}, Presence{}},
        {"party size beyond 64 bits signed", {{"partySize", 9223372036854775808ull}, {"partyMax", 4}}, Presence{}},
        {"party without a size", {{"partyMax", 4}}, Presence{}},
        {"negative start", {{"start", -5}}, Presence{}},
        {"float start", {{"start", 1.5}}, Presence{}},
        {"start above 64 bits signed", {{"start", 18446744073709551615ull}}, Presence{}},
        {"largest start", {{"start", 9223372036854775807ll}}, with([](Presence& p) {
             p.start = 9223372036854775807ll;
         })},
        {"empty joinUrl", {{"joinUrl", ""}}, Presence{}},
        {"joinUrl of 512 bytes", {{"joinUrl", long_https}}, with([&](Presence& p) { p.join_url = long_https; })},
        {"joinUrl of 513 bytes",
         {{"joinUrl", long_https + "a"}},
         std::unexpected("joinUrl: must be https and <= 512 chars")},
        {"http joinUrl",
         {{"joinUrl", "http://vexa.example/play"}},
         std::unexpected("joinUrl: must be https and <= 512 chars")},
        {"joinUrl that is no URL",
         {{"joinUrl", "play here"}},
         std::unexpected("joinUrl: " + Url::parse("play here").error())},
        {"joinUrl kept as written", {{"joinUrl", "HTTPS://Vexa.Example/play"}}, with([](Presence& p) {
             p.join_url = "HTTPS://Vexa.Example/play";
         })},
    };
    for (const auto& c : cases) {
        json j = c.fields;
        j["v"] = 1;
        auto r = parse_card(card(j));
        if (c.expected) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.expected.error()) << c.name;
        }
    }
}

TEST_F(Cards, ImageReferences) {
    std::string site_url = "https://vexa.example/i/";
    std::string url_256 = site_url + std::string(256 - site_url.size() - 4, 'a') + ".png";
    ASSERT_EQ(url_256.size(), 256u);
    struct Case {
        std::string value;
        std::expected<std::string, std::string> expected;
    } cases[] = {
        {"icon", "icon"},
        {"  map_de-dust2 ", "map_de-dust2"},
        {std::string(32, 'a'), std::string(32, 'a')},
        {"", ""},
        {" \t", ""},
        {"Icon", std::unexpected("largeImage: not a url: " + Url::parse("Icon").error())},
        {std::string(33, 'a'), std::unexpected("largeImage: not a url: " + Url::parse(std::string(33, 'a')).error())},
        {"https://vexa.example/img/map.png", "https://vexa.example/img/map.png"},
        {"https://cdn.vexa.example/map.png", "https://cdn.vexa.example/map.png"},
        {url_256, url_256},
        {url_256 + "g", std::unexpected("largeImage: image url may not carry a query and must be <= 256 chars")},
        {"https://vexa.example/map.png?v=2",
         std::unexpected("largeImage: image url may not carry a query and must be <= 256 chars")},
        {"https://vexa.example/map.png?",
         std::unexpected("largeImage: image url may not carry a query and must be <= 256 chars")},
        {"https://other.example/map.png",
         std::unexpected("largeImage: image must be an asset key or an https url on the app origin")},
        {"http://vexa.example/map.png",
         std::unexpected("largeImage: image must be an asset key or an https url on the app origin")},
        {"https://vexa.example.other.example/map.png",
         std::unexpected("largeImage: image must be an asset key or an https url on the app origin")},
    };
    for (const auto& c : cases) {
        json j = {{"largeImage", c.value}};
        auto r = image_ref(j, "largeImage");
        EXPECT_EQ(r, c.expected) << c.value;
        // The same rule for the small image, and the card carries the result.
        auto small = image_ref(json{{"smallImage", c.value}}, "smallImage");
        EXPECT_EQ(small.has_value(), c.expected.has_value()) << c.value;
        if (!small) {
            EXPECT_EQ(small.error().rfind("smallImage: ", 0), 0u) << small.error();
        }
        auto parsed = parse_card(card(json{{"v", 1}, {"largeImage", c.value}}));
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.value;
            EXPECT_EQ(parsed->large_image, *c.expected) << c.value;
        } else {
            EXPECT_EQ(parsed.error(), c.expected.error()) << c.value;
        }
    }
    // The first failing field ends the check: the large image before the small.
    EXPECT_EQ(parse_card(card(json{{"v", 1}, {"smallImage", "Bad"}, {"largeImage", "Worse"}})).error().substr(0, 11),
              "largeImage:");
    EXPECT_EQ(parse_card(card(json{{"v", 1}, {"smallImage", "Bad"}, {"joinUrl", "http://x/"}})).error(),
              "joinUrl: must be https and <= 512 chars");
}

TEST_F(Cards, ClipCountsCharactersNotBytes) {
    std::string e_acute = "é";          // 2 bytes
    std::string rocket = "\U0001F680";  // 4 bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        json value;
        std::string expected;
    } cases[] = {
        {std::string(200, 'd'), std::string(128, 'd')},
        {repeat(e_acute, 200), repeat(e_acute, 128)},
        {repeat(rocket, 130), repeat(rocket, 128)},
        {"  " + repeat(e_acute, 128) + "x  ", repeat(e_acute, 128)},
        {"\u00a0\u3000padded\u2003", "padded"},
        {std::string(128, 'd'), std::string(128, 'd')},
        {12, ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clip(json{{"details", c.value}}, "details"), c.expected) << c.value.dump();
    }
    EXPECT_EQ(clip(json::array({"x"}), "details"), "");
    auto p = parse_card(card(json{{"v", 1}, {"details", repeat(e_acute, 200)}, {"state", repeat(rocket, 130)}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->details, repeat(e_acute, 128));
    EXPECT_EQ(p->state, repeat(rocket, 128));
}

TEST(Activity, MessagesForAFullAnEmptyAndNoPresence) {
    struct Case {
        const char* name;
        std::optional<Presence> presence;
        std::string expected;
    } cases[] = {
        {"full", full(),
         R"({"args":{"activity":{"assets":{"large_image":"icon","large_text":"Vexa","small_image":"cs",)"
         R"("small_text":"Counter-Strike 1.6"},"buttons":[{"label":"Join server",)"
         R"("url":"https://vexa.example/play?connect=1.2.3.4:27015"}],"details":"In a competitive match",)"
         R"("party":{"size":[3,8]},"state":"de_dust2 · 12/32","timestamps":{"start":1700000000}},"pid":4242},)"
         R"("cmd":"SET_ACTIVITY","nonce":"5f0e2d8c-3b7a-4c1e-9f00-0123456789ab"})"},
        {"empty assets, party of none, no start", with([](Presence& p) {
             p.state = "Lobby";
             p.party = {{0, 4}};
         }),
         R"({"args":{"activity":{"assets":{},"party":{"size":[0,4]},"state":"Lobby"},"pid":4242},)"
         R"("cmd":"SET_ACTIVITY","nonce":"5f0e2d8c-3b7a-4c1e-9f00-0123456789ab"})"},
        {"the menu", Presence::menu(),
         R"({"args":{"activity":{"assets":{"large_image":"icon","small_image":"cs",)"
         R"("small_text":"Counter-Strike 1.6"},"details":"In the main menu"},"pid":4242},)"
         R"("cmd":"SET_ACTIVITY","nonce":"5f0e2d8c-3b7a-4c1e-9f00-0123456789ab"})"},
        {"clear", std::nullopt,
         R"({"args":{"activity":null,"pid":4242},"cmd":"SET_ACTIVITY",)"
         R"("nonce":"5f0e2d8c-3b7a-4c1e-9f00-0123456789ab"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(activity_message(c.presence, 4242, "5f0e2d8c-3b7a-4c1e-9f00-0123456789ab").dump(), c.expected)
            << c.name;
    }
}

TEST(Activity, NoncesAreFreshVersion4Uuids) {
    std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string n = new_nonce();
        EXPECT_TRUE(std::regex_match(n, v4)) << n;
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Presence, MenuAndEquality) {
    Presence m = Presence::menu();
    EXPECT_EQ(m, with([](Presence& p) {
                  p.details = "In the main menu";
                  p.large_image = "icon";
                  p.small_image = "cs";
                  p.small_text = "Counter-Strike 1.6";
              }));
    std::vector<std::function<void(Presence&)>> changes = {
        [](Presence& p) { p.details += "x"; },    [](Presence& p) { p.state = "x"; },
        [](Presence& p) { p.large_image = "x"; }, [](Presence& p) { p.large_text = "x"; },
        [](Presence& p) { p.small_image = "x"; }, [](Presence& p) { p.small_text = "x"; },
        [](Presence& p) { p.join_url = ""; },     [](Presence& p) { p.start = 1; },
        [](Presence& p) { p.party = {{0, 1}}; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Presence other = m;
        changes[i](other);
        EXPECT_NE(other, m) << "field " << i;
    }
}

TEST(ApplicationId, SnowflakesOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> id;
    } cases[] = {
        {"12345678901234567", "12345678901234567"},
        {"12345678901234567890", "12345678901234567890"},
        {" \t123456789012345678\n", "123456789012345678"},
        {"1234567890123456", std::nullopt},
        {"123456789012345678901", std::nullopt},
        {"12345678901234567a8", std::nullopt},
        {"-12345678901234567", std::nullopt},
        {"123456789 012345678", std::nullopt},
        {"１２３４５６７８９０１２３４５６７８", std::nullopt},  // full-width digits
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(client_id_from(c.text), c.id) << c.text;
}

class Init : public ::testing::Test {
protected:
    testing::LogCapture log;
};

TEST_F(Init, WithoutAUsableIdPresenceIsOff) {
    const std::string off =
        "[quarnel_lib::discord][INFO] discord: no application id in this build - rich presence is off";
    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> lines;
    } cases[] = {
        {std::nullopt, {off}},
        {"   ", {off}},
        {"\xff\xfe", {off}},
        {"1234567890123456",
         {"[quarnel_lib::config][WARN] discord: ignoring application id \"1234567890123456\" - expected a 17-20 "
          "digit snowflake",
          off}},
        {" 123456789012345678901 ",
         {"[quarnel_lib::config][WARN] discord: ignoring application id \"123456789012345678901\" - expected a "
          "17-20 digit snowflake",
          off}},
        {"12345678901234567a8\"\n",
         {"[quarnel_lib::config][WARN] discord: ignoring application id \"12345678901234567a8\\\"\" - expected a "
          "17-20 digit snowflake",
          off}},
    };
    for (const auto& c : cases) {
        log.clear();
        ScopedEnv env("VEXA_DISCORD_CLIENT_ID", c.env);
        init();
        EXPECT_EQ(log.lines(), c.lines) << c.env.value_or("(unset)");
        EXPECT_FALSE(started());
    }
    // Nothing runs: commands are dropped without a word.
    log.clear();
    send(cmd::Clear{});
    set_from_page(card(json{{"v", 1}}));
    EXPECT_EQ(log.text(), "");
}

TEST_F(Init, AnIdStartsOneWorkerThatShutsDownOnRequest) {
    testing::TempDir runtime;
    testing::DiscordStandin discord(runtime.path() / "discord-ipc-0");
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    ScopedEnv id("VEXA_DISCORD_CLIENT_ID", "  123456789012345678 ");
    init();
    EXPECT_TRUE(started());
    init();  // a second start changes nothing
    ASSERT_TRUE(discord.wait_messages(1));
    EXPECT_EQ(discord.handshakes().size(), 1u);
    EXPECT_EQ(discord.handshakes()[0]["client_id"], "123456789012345678");
    EXPECT_EQ(discord.activities()[0], activity(Presence::menu()));

    // A bad card is refused with its reason and changes nothing.
    set_from_page(card(json{{"v", 2}}));
    EXPECT_TRUE(
        log.wait_for("[WARN] discord: ignoring presence card from the page: unsupported card version (want 1)"));

    auto [tx, rx] = chan::channel<std::monostate>();
    send(cmd::Shutdown{std::move(tx)});
    auto [reply, error] = rx.recv_for(5s);
    EXPECT_TRUE(reply);
    ASSERT_EQ(discord.messages().size(), 2u);
    EXPECT_EQ(discord.activities()[1], json(nullptr));
    EXPECT_EQ(testing::count(log.text(), "discord: presence worker up (application 123456789012345678)"), 1u);

    // The worker has ended: each later command is dropped with a warning.
    ASSERT_TRUE(testing::wait_until([&] {
        send(cmd::Resume{});
        return log.text().find("[WARN] discord: worker is gone; presence updates are being dropped") !=
               std::string::npos;
    }));
}

}  // namespace
}  // namespace quarnel::discord
