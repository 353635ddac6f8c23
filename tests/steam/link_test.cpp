// The Steam link in-process against the loopback stand-in of the central
// service, with the real keltrim (in its simulated-Steam mode) or a scripted
// fake sidecar: pairing and the token file, the road of a ticket, every error
// answer, the reading rules of a request, the back-off, token rotation and
// the refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/text.h"
#include "relay/mod.h"
#include "steam/link_harness.h"

namespace quarnel {
namespace {

using json = nlohmann::json;
using testing::Act;
using testing::CentralStandin;
using testing::count;
using testing::LinkTest;
using testing::mode_of;
using testing::parse;
using testing::read_file;
using testing::requests_in;
using testing::ticket_for;
using testing::wait_until;
using Kind = CentralStandin::Event::Kind;
using namespace std::chrono_literals;

constexpr const char* kOkTicket = "AAECAwQFBgc=";  // the fake's 8 bytes 0..7

std::string request(const std::string& id, const std::string& server, std::int64_t challenge,
                    std::optional<std::string> gamedir = std::nullopt) {
    json j = {{"t", "steam_ticket_req"},        {"id", id},   {"server", server}, {"challenge", challenge},
              {"steamid", "90071992547409920"}, {"secure", 1}};
    if (gamedir) j["gamedir"] = *gamedir;
    return j.dump();
}

std::string ticket_res(std::int64_t challenge, const std::string& id, const std::string& ticket) {
    return R"({"challenge":)" + std::to_string(challenge) + R"(,"id":")" + id +
           R"(","t":"steam_ticket_res","ticket":")" + ticket + R"("})";
}

std::string error_res(std::int64_t challenge, const std::string& id, const std::string& err) {
    return R"({"challenge":)" + std::to_string(challenge) + R"(,"err":")" + err + R"(","id":")" + id +
           R"(","t":"steam_ticket_res"})";
}

// ---------------------------------------------------------------- pairing

TEST(CentralUrl, FollowsTheOriginsScheme) {
    struct Case {
        const char* origin;
        const char* url;
    } cases[] = {
        {"https://vexa.example", "wss://vexa.example/api/social/ws"},
        {"https://vexa.example:8443", "wss://vexa.example:8443/api/social/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/social/ws"},
        {"vexa.example:8443", "wss://vexa.example:8443/api/social/ws"},
        {"HTTPS://vexa.example", "wss://HTTPS://vexa.example/api/social/ws"},
        {"Http://vexa.example", "wss://Http://vexa.example/api/social/ws"},
        {"", "wss:///api/social/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(steam::central_url(c.origin), c.url) << c.origin;
}

using Pairing = LinkTest;

TEST_F(Pairing, KeepsPlausibleTokensAndWritesTheFileOnlyWhenTheTokenChanged) {
    setenv("VEXA_KELTRIM", (dir_.path() / "no-such-sidecar").c_str(), 1);
    struct Case {
        std::size_t length;
        bool kept;
    } cases[] = {{0, false}, {4097, false}, {1, true}, {4096, true}};
    for (const auto& c : cases) {
        std::string token = secret(std::string(c.length, '~'));
        std::filesystem::remove(token_file());
        steam::pair(*app_, token);
        if (c.kept) {
            EXPECT_EQ(current_token(), token) << c.length;
            EXPECT_EQ(read_file(token_file()), token) << c.length;
            EXPECT_EQ(mode_of(token_file()), "0600");
        } else {
            EXPECT_NE(current_token(), token) << c.length;
            EXPECT_FALSE(std::filesystem::exists(token_file())) << c.length;
        }
    }
    std::string log = log_text();
    EXPECT_EQ(count(log, "[quarnel_lib::steam][WARN] keltrim: ignoring an implausible pairing token\n"), 2u);
    EXPECT_EQ(count(log, "[quarnel_lib::steam][INFO] keltrim: pairing token received (1 bytes)\n"), 1u);
    EXPECT_EQ(count(log, "[quarnel_lib::steam][INFO] keltrim: pairing token received (4096 bytes)\n"), 1u);
    // Without a sidecar nothing starts, and the notice comes once.
    EXPECT_EQ(count(log,
                    "keltrim: no sidecar beside the client binary - Steam-authed servers will not be "
                    "joinable (set VEXA_KELTRIM for a dev run)\n"),
              1u);
    EXPECT_FALSE(steam::STEAM.running.load());

    // The same token again: no write, but still a start attempt.
    std::string same = *current_token();
    std::filesystem::remove(token_file());
    steam::pair(*app_, same);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    // Another one: written, also over a file that others could read.
    {
        std::ofstream f(token_file());
        f << "old";
    }
    std::filesystem::permissions(token_file(), std::filesystem::perms(0644));
    std::string other = secret("other-pairing-token");
    steam::pair(*app_, other);
    EXPECT_EQ(read_file(token_file()), other);
    EXPECT_EQ(mode_of(token_file()), "0600");

    steam::clear_token();
    EXPECT_FALSE(current_token());
    EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(Pairing, StoreTokenCreatesTheFoldersAndWarnsWhenItCannotWrite) {
    auto deep = dir_.path() / "a" / "b" / "keltrim.token";
    {
        std::lock_guard l(steam::STEAM.token_path_mutex);
        steam::STEAM.token_path = deep;
    }
    steam::store_token(secret("deep-token"));
    EXPECT_EQ(read_file(deep), "deep-token");
    EXPECT_EQ(mode_of(deep), "0600");
    // A file that cannot be replaced (as root: immutable) keeps the old token.
    std::size_t warnings = 0;
    if (testing::set_immutable(deep, true)) {
        steam::store_token(secret("replacement-token"));
        testing::set_immutable(deep, false);
        EXPECT_TRUE(wait_log("[WARN] keltrim: could not persist the pairing token: Operation not permitted\n"));
        EXPECT_EQ(read_file(deep), "deep-token");
        EXPECT_EQ(testing::sorted_entries(deep.parent_path()), std::vector<std::filesystem::path>{deep});
        ++warnings;
    }

    std::filesystem::create_directories(dir_.path() / "blocked" / "keltrim.token");  // a folder in the way
    {
        std::lock_guard l(steam::STEAM.token_path_mutex);
        steam::STEAM.token_path = dir_.path() / "blocked" / "keltrim.token";
    }
    steam::store_token("x");
    EXPECT_TRUE(wait_log("[WARN] keltrim: could not persist the pairing token: Is a directory\n"));
    ++warnings;

    {
        std::lock_guard l(steam::STEAM.token_path_mutex);
        steam::STEAM.token_path.reset();
    }
    steam::store_token("nowhere");  // no path: nothing to do, no line
    EXPECT_EQ(count(log_text(), "could not persist"), warnings);
}

TEST_F(Pairing, InitResumesAStoredPairingOnlyWithASidecar) {
    struct Case {
        std::optional<std::string> file;  // none: no file
        bool sidecar;
        std::optional<std::string> token;  // what the link authenticates with
        const char* line;
    } cases[] = {
        {"  stored-token-1 \n", true, "stored-token-1", "keltrim: resuming a stored pairing"},
        {" \t\n", true, std::nullopt, "keltrim: not paired yet (the game page pairs it on sign-in)"},
        {std::nullopt, true, std::nullopt, "keltrim: not paired yet (the game page pairs it on sign-in)"},
        {std::string("\xff\xfe token"), true, std::nullopt,
         "keltrim: not paired yet (the game page pairs it on sign-in)"},
        {"stored-token-2", false, std::nullopt,
         "no keltrim sidecar bundled - Steam-authed servers will not be joinable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        use_fake_sidecar("ok");
        if (!c.sidecar) setenv("VEXA_KELTRIM", "", 1);  // set but empty: no sidecar, no fallback
        central();
        std::filesystem::remove(token_file());
        if (c.file) {
            std::filesystem::create_directories(token_file().parent_path());
            std::ofstream(token_file()) << *c.file;
            secret(std::string(text::trim(*c.file)));
        }
        std::size_t before = count(log_text(), c.line);
        steam::init(*app_);
        EXPECT_EQ(count(log_text(), c.line), before + 1);
        EXPECT_EQ(current_token(), c.token);
        if (c.token) {
            auto auth = central_->next_message("auth");
            ASSERT_TRUE(auth);
            EXPECT_EQ(auth->text, R"({"broker_token":")" + *c.token + R"(","role":"broker","t":"auth"})");
        } else {
            EXPECT_FALSE(steam::STEAM.running.load());
        }
        stop_link();
    }
}

// ---------------------------------------------------------------- the road of a ticket

using Road = LinkTest;

TEST_F(Road, TicketsFromTheRealSidecarReleaseThePreviousOneFirst) {
    // The real waits: selecting a game directory starts a Steam child.
    auto real = steam::tuning();
    real.sidecar_wait = 4500ms;
    real.ticket_wait = 5000ms;
    steam::set_tuning(real);
    use_real_sidecar();
    central({.then = Act{Act::Nothing}});
    steam::pair(*app_, secret("road-pairing-token"));
    auto hello = central_->next_of(Kind::Connected);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->origin, central_->origin());
    EXPECT_EQ(hello->text, "/api/social/ws");
    auto auth = central_->next_message("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->text, R"({"broker_token":"road-pairing-token","role":"broker","t":"auth"})");
    EXPECT_TRUE(steam::STEAM.running.load());
    EXPECT_TRUE(relay::any_resident());

    EXPECT_FALSE(steam::STEAM.ready.load());
    central_->send(R"({"t":"ready"})");
    ASSERT_TRUE(wait_until([] { return steam::STEAM.ready.load(); }));
    EXPECT_TRUE(wait_log("[quarnel_lib::steam][INFO] keltrim: paired and listening\n"));

    central_->send(request("r1", "192.0.2.1:27015", 77, "czero"));
    auto res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, ticket_res(77, "r1", ticket_for(27015)));

    central_->send(request("r2", "192.0.2.2:27016", -9, "czero"));
    res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, ticket_res(-9, "r2", ticket_for(27016)));
    EXPECT_TRUE(wait_log("[quarnel_lib::steam][INFO] keltrim: minted 234 bytes for 192.0.2.2:27016\n"));

    // What Steam saw: cstrike at the start, czero for the first request, the
    // first ticket released before the second one is asked for.
    std::string t = trace();
    auto at = [&](const std::string& s, std::size_t from = 0) { return t.find(s, from); };
    auto cstrike = at("init appid=10");
    auto czero = at("init appid=80");
    auto first = at("port=27015", czero);
    auto release = at("terminate ");
    auto second = at("port=27016");
    ASSERT_NE(cstrike, std::string::npos) << t;
    ASSERT_NE(czero, std::string::npos) << t;
    ASSERT_NE(release, std::string::npos) << t;
    ASSERT_NE(second, std::string::npos) << t;
    EXPECT_NE(t.substr(release, t.find('\n', release) - release).find("port=27015"), std::string::npos) << t;
    EXPECT_LT(cstrike, czero);
    EXPECT_LT(czero, first);
    EXPECT_LT(first, release);
    EXPECT_LT(release, second);
    EXPECT_EQ(count(t, "init appid=80"), 1u) << "the same game directory is selected once";
}

// ---------------------------------------------------------------- answers

using Answers = LinkTest;

TEST_F(Answers, EveryCheckOfTheSidecarsReply) {
    struct Case {
        const char* step;
        const char* err;  // null: the ticket
        const char* ticket = kOkTicket;
    } cases[] = {
        {"ok", nullptr},
        {"notsb", "not an sb_connect response"},
        {"short", "truncated sb_connect response"},
        {"mismatch", "challenge mismatch"},
        {"empty", "empty ticket"},
        {"truncated", "truncated ticket"},
        {"trailing", nullptr},
        {"silent", "the broker did not answer"},
        {"ok", nullptr},
        {"late", "the broker did not answer"},
        {"ok", nullptr},  // the late reply comes while this one waits: passed over
        {"ok", nullptr},
    };
    std::string script;
    for (const auto& c : cases) script += std::string(script.empty() ? "" : ",") + c.step;
    // The late reply comes a second after its request gave up and a second
    // before the next one would: room for a loaded machine on both sides.
    auto tuning = steam::tuning();
    tuning.sidecar_wait = 2000ms;
    steam::set_tuning(tuning);
    use_fake_sidecar(script);
    setenv("FAKE_KELTRIM_DELAY_MS", "3000", 1);
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("answers-token"));

    std::vector<std::string> expected{"sb_gamedir cstrike"};
    std::optional<std::string> active;
    bool failed = false;
    int i = 0;
    for (const auto& c : cases) {
        ++i;
        SCOPED_TRACE(std::to_string(i) + " " + c.step);
        std::string server = "10.0.0." + std::to_string(i) + ":27015";
        // keltrim is asked with the link's own challenge, one for each
        // request (i); the central service gets its own back.
        const int challenge = 100 + i;
        central_->send(request("q" + std::to_string(i), server, challenge));
        auto res = central_->next_message("steam_ticket_res");
        ASSERT_TRUE(res);
        std::string id = "q" + std::to_string(i);
        EXPECT_EQ(res->text, c.err ? error_res(challenge, id, c.err) : ticket_res(challenge, id, c.ticket));
        // After a failed exchange the game directory is selected again.
        if (failed) expected.push_back("sb_gamedir cstrike");
        if (active) expected.push_back("sb_disconnect " + *active);
        expected.push_back("sb_connect " + server + " 90071992547409920 1 " + std::to_string(i));
        active = c.err ? std::nullopt : std::optional(server + " " + std::to_string(i));
        failed = c.err != nullptr;
        std::string line = c.err ? "[WARN] keltrim: mint for " + server + " failed: " + c.err + "\n"
                                 : "[INFO] keltrim: minted 8 bytes for " + server + "\n";
        EXPECT_TRUE(wait_log(line));
    }
    EXPECT_TRUE(wait_until([&] { return requests_in(fake_log()).size() >= expected.size(); }));
    EXPECT_EQ(requests_in(fake_log()), expected);
}

TEST_F(Answers, ASidecarThatStopsTalking) {
    struct Case {
        const char* step;
        const char* log_line;  // null: none
    } cases[] = {
        {"exit", nullptr},
        {"badmagic", "[quarnel_lib::ktrm][ERROR] keltrim frame error: invalid frame magic\n"},
        {"toolarge", "[quarnel_lib::ktrm][ERROR] keltrim frame error: frame too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        use_fake_sidecar(c.step);
        central({.then = Act{Act::Nothing}});
        pair_and_auth(secret("gone-token"));
        central_->send(request("a", "10.0.0.1:27015", 5));
        auto res = central_->next_message("steam_ticket_res");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->text, error_res(5, "a", "the broker exited"));
        if (c.log_line) {
            EXPECT_TRUE(wait_log(c.log_line));
        }
        if (std::string(c.step) == "exit") {
            // The sidecar is gone for good: the next request fails too, on
            // the write once the pipe has no reader, else at the wait.
            central_->send(request("b", "10.0.0.1:27015", 6));
            res = central_->next_message("steam_ticket_res");
            ASSERT_TRUE(res);
            EXPECT_TRUE(res->text == error_res(6, "b", "Broken pipe") ||
                        res->text == error_res(6, "b", "the broker exited"))
                << res->text;
        }
        EXPECT_TRUE(steam::STEAM.running.load()) << "the link keeps running without its sidecar";
        stop_link();
    }
}

TEST_F(Answers, RequestsTheLinkAnswersOnItsOwn) {
    use_fake_sidecar("ok,silent");
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("own-answers-token"));

    // No usable id: no answer at all (the next answer is for "after").
    central_->send(R"({"t":"steam_ticket_req","server":"10.0.0.1:27015","challenge":1})");
    central_->send(R"({"t":"steam_ticket_req","id":"","server":"10.0.0.1:27015","challenge":2})");
    central_->send(R"({"t":"steam_ticket_req","id":7,"server":"10.0.0.1:27015","challenge":3})");
    // No server: answered without a prewarm of its game directory.
    central_->send(R"({"t":"steam_ticket_req","id":"noserver","challenge":4,"gamedir":"tfc"})");
    auto res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, error_res(4, "noserver", "no server address"));
    central_->send(request("after", "10.0.0.1:27015", 5));
    res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, ticket_res(5, "after", kOkTicket));
    auto reqs = requests_in(fake_log());
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& l) { return l.starts_with("sb_gamedir tfc"); }), 0);

    // The sidecar thread is slower than the link waits.
    auto t = steam::tuning();
    t.ticket_wait = 100ms;
    t.sidecar_wait = 1000ms;
    steam::set_tuning(t);
    central_->send(request("slow", "10.0.0.1:27015", 6));
    res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, error_res(6, "slow", "steam did not answer in time"));

    // The sidecar thread is gone.
    {
        auto [tx, rx] = chan::channel<steam::BrokerCmd>();
        std::lock_guard l(steam::STEAM.commands_mutex);
        steam::STEAM.commands = std::move(tx);
    }
    central_->send(request("gone", "10.0.0.1:27015", 7));
    res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, error_res(7, "gone", "the steam sidecar is gone"));

    // No sidecar thread was ever published.
    {
        std::lock_guard l(steam::STEAM.commands_mutex);
        steam::STEAM.commands.reset();
    }
    steam::prewarm("cstrike");  // nothing to send it to: nothing happens
    central_->send(request("none", "10.0.0.1:27015", 8, "cstrike"));
    res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, error_res(8, "none", "no steam sidecar"));
}

// Requests read before a message the link cannot take are still answered:
// a message far over any the link uses is dropped as it arrives and the
// session goes on; a text that is not UTF-8, or the central service's close,
// ends the session only once the answers have gone out.
TEST_F(Answers, RequestsBeforeAMessageItCannotTakeAreAnswered) {
    use_fake_sidecar("ok");
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("big-message-token"));
    const std::string big = R"({"t":"ready","pad":")" + std::string(180 * 1024, 'p') + R"("})";
    struct Case {
        const char* name;
        std::function<void(CentralStandin&)> then;
        bool goes_on;
    } cases[] = {
        {"180 KB", [&](CentralStandin& c) { c.send(big); }, true},
        {"180 KB in fragments", [&](CentralStandin& c) { c.send_raw(testing::ws_fragmented(1, big, 16384)); }, true},
        {"not UTF-8", [](CentralStandin& c) { c.send_unchecked("{\"t\":\"\xff\"}"); }, false},
        {"a close", [](CentralStandin& c) { c.close(1000); }, false},
    };
    int challenge = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int session = central_->latest_session();
        const int first = ++challenge, second = ++challenge;
        central_->send(request("x" + std::to_string(first), "10.0.0.1:27015", first));
        central_->send(request("x" + std::to_string(second), "10.0.0.1:27015", second));
        c.then(*central_);
        for (int want : {first, second}) {
            auto res = central_->next_message("steam_ticket_res");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->text, ticket_res(want, "x" + std::to_string(want), kOkTicket));
            EXPECT_EQ(res->session, session);
        }
        if (c.goes_on) {
            const int third = ++challenge;
            central_->send(request("x" + std::to_string(third), "10.0.0.1:27015", third));
            auto res = central_->next_message("steam_ticket_res");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->text, ticket_res(third, "x" + std::to_string(third), kOkTicket));
            EXPECT_EQ(res->session, session) << "the same session";
        } else {
            EXPECT_TRUE(auth_after(session)) << "a new session";
        }
    }
    EXPECT_EQ(count(log_text(), "keltrim: relay session ended"), 1u) << "only the text that is not UTF-8 is an error";
}

TEST_F(Answers, HowTheMembersOfARequestAreRead) {
    use_fake_sidecar("ok");
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("members-token"));
    struct Case {
        const char* members;  // besides t, id and server
        const char* sent;     // the sb_connect after the server, before the link's own challenge
        std::int64_t challenge;
    } cases[] = {
        {R"("challenge":4294967297)", "0 0", 1},
        {R"("challenge":-5,"secure":true,"steamid":"76561198000000000")", "76561198000000000 0", -5},
        {R"("challenge":-2147483649)", "0 0", 2147483647},
        {R"("challenge":2147483648)", "0 0", -2147483648LL},
        {R"("challenge":9223372036854775807)", "0 0", -1},
        {R"("challenge":9223372036854775808)", "0 0", 0},
        {R"("challenge":1.5)", "0 0", 0},
        {R"("challenge":"7")", "0 0", 0},
        {R"("secure":1,"challenge":3)", "0 1", 3},
        {R"("secure":2,"challenge":3)", "0 1", 3},
        {R"("secure":9223372036854775807,"challenge":3)", "0 1", 3},
        {R"("secure":9223372036854775808,"challenge":3)", "0 0", 3},
        {R"("secure":0,"challenge":3)", "0 0", 3},
        {R"("secure":-1,"challenge":3)", "0 0", 3},
        {R"("secure":1.0,"challenge":3)", "0 0", 3},
        {R"("secure":"1","challenge":3)", "0 0", 3},
        {R"("steamid":"","challenge":3)", " 0", 3},
        {R"("steamid":5,"challenge":3)", "0 0", 3},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        std::string id = "m" + std::to_string(++i);
        central_->send(R"({"t":"steam_ticket_req","id":")" + id + R"(","server":"10.1.1.1:27015",)" + c.members + "}");
        auto res = central_->next_message("steam_ticket_res");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->text, ticket_res(c.challenge, id, kOkTicket));
        auto reqs = requests_in(fake_log());
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back(), std::string("sb_connect 10.1.1.1:27015 ") + c.sent + " " + std::to_string(i));
    }
}

TEST_F(Answers, AGameDirectoryIsSelectedBeforeItsTicketAndOnlyWhenItChanges) {
    use_fake_sidecar("ok");
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("gamedir-token"));
    central_->send(request("g1", "10.0.0.1:1", 1, "svencoop"));
    ASSERT_TRUE(central_->next_message("steam_ticket_res"));
    steam::prewarm("svencoop");
    steam::prewarm("dod");
    central_->send(request("g2", "10.0.0.1:2", 2, "dod"));
    ASSERT_TRUE(central_->next_message("steam_ticket_res"));
    std::vector<std::string> expected{
        "sb_gamedir cstrike", "sb_gamedir svencoop",        "sb_connect 10.0.0.1:1 90071992547409920 1 1",
        "sb_gamedir dod",     "sb_disconnect 10.0.0.1:1 1", "sb_connect 10.0.0.1:2 90071992547409920 1 2",
    };
    EXPECT_EQ(requests_in(fake_log()), expected);
}

// ---------------------------------------------------------------- recovery

class Recovery : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // A Steam child starts within these even on a busy machine.
        auto t = steam::tuning();
        t.sidecar_wait = 3000ms;
        t.ticket_wait = 3500ms;
        steam::set_tuning(t);
    }

    // Sends a ticket request and returns the answer's text.
    std::string ask(const std::string& id, const std::string& server, std::int64_t challenge,
                    std::optional<std::string> gamedir = std::nullopt) {
        central_->send(request(id, server, challenge, gamedir));
        auto res = central_->next_message("steam_ticket_res");
        return res ? res->text : "no answer";
    }

    // The sidecar the link runs, and its Steam child.
    pid_t sidecar() {
        auto found = testing::children_with(::getpid(), "--stdio");
        return found.size() == 1 ? found[0] : -1;
    }
    pid_t steam_child() {
        auto found = testing::children_with(sidecar(), "--child");
        return found.size() == 1 ? found[0] : -1;
    }
    void kill_and_wait(pid_t pid) {
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(testing::wait_dead(pid));
    }
};

// Steam is not running when the first ticket is asked for; once it is, the
// next request selects the game again, the Steam child starts and mints.
TEST_F(Recovery, SteamStartedAfterTheClientServesTheNextRequest) {
    use_real_sidecar();
    const auto running = dir_.path() / "steam-running";
    testing::ScopedEnv steam_switch("KELTRIM_FAKE_STEAM_RUNNING_FILE", running.string());
    for (std::optional<std::string> gamedir : {std::optional<std::string>("cstrike"), std::optional<std::string>()}) {
        SCOPED_TRACE(gamedir.value_or("no gamedir"));
        std::filesystem::remove(running);
        std::filesystem::remove(trace_);
        central({.then = Act{Act::Nothing}});
        pair_and_auth(secret("late-steam-token"));
        EXPECT_EQ(ask("s1", "192.0.2.1:27015", 1, gamedir), error_res(1, "s1", "the broker did not answer"));
        testing::write_file(running, "");
        EXPECT_EQ(ask("s2", "192.0.2.1:27015", 2, gamedir), ticket_res(2, "s2", ticket_for(27015)));
        EXPECT_EQ(ask("s3", "192.0.2.1:27016", 3, gamedir), ticket_res(3, "s3", ticket_for(27016)));
        EXPECT_EQ(count(trace(), "init appid=10\n"), 1u) << trace();
        stop_link();
    }
}

// The Steam child, then keltrim itself, killed between requests and while a
// ticket is on its way: the request after each comes back with a ticket.
TEST_F(Recovery, AKilledSteamChildOrSidecarIsStartedAgain) {
    use_real_sidecar();
    testing::ScopedEnv slow("KELTRIM_FAKE_STEAM_TICKET_DELAY_MS", "4000"),
        slow_port("KELTRIM_FAKE_STEAM_SLOW_PORT", "1111");
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("crash-token"));
    const std::string fast = "192.0.2.1:27015";
    EXPECT_EQ(ask("k1", fast, 1, "cstrike"), ticket_res(1, "k1", ticket_for(27015)));

    kill_and_wait(steam_child());
    EXPECT_EQ(ask("k2", fast, 2, "cstrike"), ticket_res(2, "k2", ticket_for(27015)));
    kill_and_wait(sidecar());
    EXPECT_EQ(ask("k3", fast, 3), ticket_res(3, "k3", ticket_for(27015)));

    auto in_flight = [&](const char* id, std::int32_t challenge) {
        const std::size_t before = count(trace(), "port=1111");
        central_->send(request(id, "192.0.2.1:1111", challenge, "cstrike"));
        EXPECT_TRUE(wait_until([&] { return count(trace(), "port=1111") > before; }));
    };
    in_flight("k4", 4);
    kill_and_wait(steam_child());
    auto res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, error_res(4, "k4", "the broker did not answer"));
    EXPECT_EQ(ask("k5", fast, 5, "cstrike"), ticket_res(5, "k5", ticket_for(27015)));
    in_flight("k6", 6);
    kill_and_wait(sidecar());
    res = central_->next_message("steam_ticket_res");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->text, error_res(6, "k6", "the broker exited"));
    EXPECT_EQ(ask("k7", fast, 7, "cstrike"), ticket_res(7, "k7", ticket_for(27015)));

    EXPECT_EQ(count(log_text(), "[INFO] keltrim: the sidecar is gone, starting it again\n"), 2u);
    EXPECT_EQ(count(log_text(), "keltrim: sidecar up"), 1u) << "the same link thread throughout";
}

// A ticket that comes after its request gave up never answers the next
// request, even one with the same challenge (a missing challenge reads as 0,
// so they often are the same): every request gets the ticket for its own
// server.
TEST_F(Recovery, ALateTicketNeverAnswersTheNextRequest) {
    use_real_sidecar();
    testing::ScopedEnv slow("KELTRIM_FAKE_STEAM_TICKET_DELAY_MS", "4000"),
        slow_port("KELTRIM_FAKE_STEAM_SLOW_PORT", "1111");
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("late-ticket-token"));
    EXPECT_EQ(ask("a", "10.0.0.1:1111", 7, "cstrike"), error_res(7, "a", "the broker did not answer"));
    // The slow ticket arrives while this one waits.
    EXPECT_EQ(ask("b", "10.0.0.2:2222", 7, "cstrike"), ticket_res(7, "b", ticket_for(2222)));
    EXPECT_EQ(ask("c", "10.0.0.3:3333", 7, "cstrike"), ticket_res(7, "c", ticket_for(3333)));
    EXPECT_EQ(count(trace(), "port=1111"), 1u) << trace();
}

// A sidecar that ends as soon as it starts is started again at once the
// first time, then only after a delay that doubles.
TEST_F(Recovery, ASidecarThatDiesAtOnceIsNotStartedOverAndOver) {
    use_fake_sidecar("ok");
    testing::ScopedEnv dies("FAKE_KELTRIM_EXIT_AT_START", "1");
    auto t = steam::tuning();
    t.sidecar_restart_delay = 400ms;
    steam::set_tuning(t);
    central({.then = Act{Act::Nothing}});
    pair_and_auth(secret("dying-token"));
    auto starts = [&] { return count(fake_log(), "pid "); };
    ASSERT_TRUE(wait_until([&] { return starts() == 1; }));

    auto answered_as_gone = [](const std::string& text, std::int64_t challenge, const std::string& id) {
        return text == error_res(challenge, id, "Broken pipe") || text == error_res(challenge, id, "the broker exited");
    };
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 1; i <= 6; ++i) {
        std::string id = "d" + std::to_string(i);
        std::string text = ask(id, "10.0.0.1:27015", i);
        EXPECT_TRUE(answered_as_gone(text, i, id)) << text;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Starts again at 0, 0.4, 1.2, 2.8 s ... after the first request.
    std::size_t allowed = 2;
    for (double at = 0.4, step = 0.8; at <= elapsed; at += step, step *= 2) ++allowed;
    EXPECT_GE(starts(), 2u);
    EXPECT_LE(starts(), allowed) << elapsed << " s";

    // Once the delay has passed, the next request starts it again.
    const std::size_t before = starts();
    std::this_thread::sleep_for(std::chrono::milliseconds(400 << (before - 1)) + 100ms);
    EXPECT_TRUE(answered_as_gone(ask("late", "10.0.0.1:27015", 9), 9, "late"));
    EXPECT_EQ(starts(), before + 1);
    EXPECT_EQ(count(log_text(), "keltrim: the sidecar is gone, starting it again"), before);
}

// ---------------------------------------------------------------- the link's life

using Life = LinkTest;

TEST_F(Life, ErrorsDoubleTheWaitUpToTwoMinutes) {
    setenv("VEXA_ORIGIN", ("http://127.0.0.1:" + std::to_string(testing::closed_port())).c_str(), 1);
    use_fake_sidecar("ok");
    on_each_sleep([](std::size_t n) {
        if (n == 9) {
            std::lock_guard l(steam::STEAM.token_mutex);
            steam::STEAM.token.reset();
        }
    });
    steam::pair(*app_, secret("backoff-token"));
    ASSERT_TRUE(wait_log("keltrim: relay stopped"));
    EXPECT_EQ(sleeps(), (std::vector<int>{2, 4, 8, 16, 32, 64, 120, 120, 120}));
    std::string log = log_text();
    EXPECT_EQ(count(log,
                    "[quarnel_lib::steam][WARN] keltrim: relay session ended: Could not connect to 127.0.0.1: "
                    "Connection refused\n"),
              9u);
    EXPECT_EQ(count(log, "[quarnel_lib::steam][INFO] keltrim: no pairing token, stopping the relay\n"), 1u);
    EXPECT_FALSE(steam::STEAM.running.load());
}

TEST_F(Life, HowEachSessionEndsDecidesTheWaitAndARefusalEndsTheLink) {
    use_fake_sidecar("ok");
    central({.script = {{Act::Drop},
                        {Act::Drop},
                        {Act::Close, 1000},
                        {Act::Drop},
                        {Act::Draining},
                        {Act::Close, std::nullopt},
                        {Act::Drop},
                        {Act::Close, 4001}}});
    steam::pair(*app_, secret("refused-token"));
    ASSERT_TRUE(std::filesystem::exists(token_file()));
    ASSERT_TRUE(wait_log("keltrim: relay stopped"));
    EXPECT_EQ(sleeps(), (std::vector<int>{2, 4, 2, 4, 2, 2, 4}));
    EXPECT_EQ(central_->sessions_started(), 8);
    std::string log = log_text();
    EXPECT_EQ(count(log, "[WARN] keltrim: relay session ended: the connection was closed without a close frame\n"), 4u);
    EXPECT_EQ(count(log, "[INFO] keltrim: relay closed (code 1000), reconnecting\n"), 1u);
    EXPECT_EQ(count(log, "[INFO] keltrim: relay closed (code 0), reconnecting\n"), 1u);
    EXPECT_EQ(count(log, "[INFO] keltrim: central is draining, reconnecting\n"), 1u);
    EXPECT_EQ(count(log, "[WARN] keltrim: pairing rejected - clearing the stored token\n"), 1u);
    EXPECT_FALSE(current_token());
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_FALSE(steam::STEAM.running.load());
    EXPECT_FALSE(steam::STEAM.ready.load());
    EXPECT_FALSE(relay::any_resident());

    // A new pairing starts a new link thread with a new sidecar.
    steam::pair(*app_, secret("second-token"));
    auto auth = auth_after(8);
    ASSERT_TRUE(auth);
    EXPECT_EQ(parse(auth->text)["broker_token"], "second-token");
    EXPECT_TRUE(wait_log("keltrim: sidecar up", 2));
    EXPECT_TRUE(wait_log("keltrim: sidecar thread ending", 1)) << "the first sidecar thread ends with its sender";
}

TEST_F(Life, RotatedTokensAreStoredAndUsedAtTheNextConnection) {
    use_fake_sidecar("ok");
    central({.then = Act{Act::Ready}});
    std::optional<CentralStandin::Event> auth = pair_and_auth(secret("first-pairing-token"));
    EXPECT_EQ(parse(auth->text)["broker_token"], "first-pairing-token");
    ASSERT_TRUE(wait_until([] { return steam::STEAM.ready.load(); }));

    central_->send(R"({"t":"broker_token","token":")" + secret("rotated-token-two") + R"("})");
    ASSERT_TRUE(wait_until([&] { return read_file(token_file()) == "rotated-token-two"; }));
    EXPECT_EQ(current_token(), "rotated-token-two");
    EXPECT_EQ(mode_of(token_file()), "0600");
    central_->send(R"({"t":"broker_token","token":42})");  // not a text: ignored
    central_->send(R"({"t":"draining"})");
    auth = central_->next_message("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(parse(auth->text)["broker_token"], "rotated-token-two");
    EXPECT_EQ(sleeps(), (std::vector<int>{2}));

    // An empty rotated token is stored and used as it is.
    central_->send(R"({"t":"broker_token","token":""})");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(token_file()) && read_file(token_file()).empty(); }));
    central_->send(R"({"t":"draining"})");
    auth = central_->next_message("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->text, R"({"broker_token":"","role":"broker","t":"auth"})");

    // A pairing while the link runs takes effect at the next connection.
    steam::pair(*app_, secret("page-token-three"));
    EXPECT_FALSE(central_->next_message("auth", 200ms)) << "the running session goes on";
    central_->send(R"({"t":"draining"})");
    auth = central_->next_message("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(parse(auth->text)["broker_token"], "page-token-three");
    EXPECT_EQ(count(log_text(), "keltrim: sidecar up"), 1u) << "one link thread at a time";
}

TEST_F(Life, QuitEndsTheLinkAfterItsSessionWithoutAWait) {
    use_fake_sidecar("ok");
    central({.then = Act{Act::Ready}});
    pair_and_auth(secret("quit-token"));
    ASSERT_TRUE(wait_until([] { return steam::STEAM.ready.load(); }));
    EXPECT_TRUE(relay::any_resident());
    steam::STEAM.quitting.store(true);
    EXPECT_FALSE(relay::any_resident());
    EXPECT_TRUE(steam::STEAM.running.load()) << "quitting does not cut the session";
    central_->drop();
    ASSERT_TRUE(wait_log("keltrim: relay stopped"));
    EXPECT_TRUE(sleeps().empty());
    EXPECT_FALSE(steam::STEAM.ready.load());
}

TEST_F(Life, SessionsThatCannotStartBackOff) {
    testing::TempDir certs("quarnel-steam-tls");
    auto pem = testing::make_test_certificate(certs.path());
    std::unique_ptr<CentralStandin> tls;
    if (pem)
        tls =
            std::make_unique<CentralStandin>(CentralStandin::Options{.cert_file = pem->first, .key_file = pem->second});
    struct Case {
        std::string origin;
        std::string warning;
    };
    std::vector<Case> cases = {
        {"", "keltrim: relay session ended: bad relay url wss:///api/social/ws: URL has no host\n"},
        {"https://vexa.example:99999",
         "keltrim: relay session ended: bad relay url wss://vexa.example:99999/api/social/ws: Port \xe2\x80\x98"
         "99999\xe2\x80\x99 in URI is out of range\n"},
        {"http://127.0.0.1:1/\xc3\xa9",
         "keltrim: relay session ended: bad origin http://127.0.0.1:1/\xc3\xa9: a header "
         "value cannot hold the byte 0xc3\n"},
    };
    if (tls) cases.push_back({tls->origin(), "keltrim: relay session ended: Unacceptable TLS certificate\n"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        use_fake_sidecar("ok");
        setenv("VEXA_ORIGIN", c.origin.c_str(), 1);
        on_each_sleep([](std::size_t) {
            std::lock_guard l(steam::STEAM.token_mutex);
            steam::STEAM.token.reset();
        });
        steam::pair(*app_, secret("unstartable-token"));
        ASSERT_TRUE(wait_log("keltrim: relay stopped", count(log_text(), "keltrim: relay stopped") + 1));
        EXPECT_EQ(count(log_text(), c.warning), 1u);
        EXPECT_EQ(sleeps(), (std::vector<int>{2}));
        stop_link();
    }
    if (!tls) GTEST_SKIP() << "openssl is needed for the TLS case";
}

TEST_F(Life, ASidecarThatCannotStartEndsTheLink) {
    auto not_a_program = dir_.path() / "keltrim";
    std::ofstream(not_a_program) << "not a program";
    std::filesystem::permissions(not_a_program, std::filesystem::perms(0644));
    setenv("VEXA_KELTRIM", not_a_program.c_str(), 1);
    central();
    steam::pair(*app_, secret("no-start-token"));
    EXPECT_TRUE(wait_log("[quarnel_lib::steam][ERROR] keltrim: could not start the sidecar: spawn \"" +
                         not_a_program.string() + "\" failed: Permission denied\n"));
    EXPECT_TRUE(wait_until([] { return !steam::STEAM.running.load(); }));
    EXPECT_EQ(central_->sessions_started(), 0);
    EXPECT_EQ(count(log_text(), "keltrim: relay stopped"), 0u);
}

}  // namespace
}  // namespace quarnel
