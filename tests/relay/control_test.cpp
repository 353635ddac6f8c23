// Relay control in-process: the token file, the consent record and its
// decision, the status JSON, and starting and stopping the agent (with a
// stand-in agent body that the test controls).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "relay/consent.h"
#include "relay/exit.h"
#include "relay/json.h"
#include "relay/mod.h"
#include "steam/steam.h"
#include "support/app_fixture.h"

namespace quarnel::relay {
namespace {

using consent::Consent;
using consent::Decision;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

TEST(TokenFile, ReadingTrimsAndRefusesWhatIsNoToken) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> token;
    } cases[] = {
        {"plain", "tok-1", "tok-1"},
        {"line end", "tok-1\n", "tok-1"},
        {"CR LF and blanks", "  tok-1 \r\n", "tok-1"},
        {"inner blank kept", "a b", "a b"},
        {"Unicode white space", "\u00a0\u2003tok-1\u3000", "tok-1"},
        {"only white space", " \n\t \u00a0", std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8", "tok\xff\xfe", std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.path() / "relay-agent.token";
        if (c.content) write_file(path, *c.content);
        EXPECT_EQ(read_token_file(path), c.token) << c.what;
    }
    TempDir dir;
    EXPECT_EQ(read_token_file(dir.path()), std::nullopt) << "unreadable (a folder)";
}

class Relay : public testing::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The state is the process's: start each test from a fresh one.
        ASSERT_TRUE(testing::wait_until([] { return !R.running.load(); }));
        R.allowed.store(false);
        R.quitting.store(false);
        {
            std::lock_guard l(R.token_mutex);
            R.token.reset();
        }
        home_ = std::make_unique<TempDir>();
        env_ = std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", home_->path().string());
        token_path_ = *app->config_dir() / "relay-agent.token";
        consent_path_ = *app->config_dir() / "relay-consent.json";
    }
    void TearDown() override {
        set_agent_entry(nullptr);
        AppTest::TearDown();
        env_.reset();
        home_.reset();
    }
    void write_consent(const std::string& text) { write_file(consent_path_, text); }

    std::unique_ptr<TempDir> home_;
    std::unique_ptr<testing::ScopedEnv> env_;
    std::filesystem::path token_path_, consent_path_;
};

TEST_F(Relay, InitReadsTheTokenWithoutRewritingItAndFollowsTheRecord) {
    write_file(token_path_, "stored-token\n");
    write_consent(R"({"version":"1.41.1+4","allowed":false,"at":5,"text_rev":2})");
    init(*app);
    {
        std::lock_guard l(R.token_mutex);
        EXPECT_EQ(R.token, "stored-token");
    }
    EXPECT_EQ(read_file(token_path_), "stored-token\n") << "never rewritten trimmed";
    EXPECT_FALSE(R.allowed.load());
    EXPECT_FALSE(R.running.load());
    EXPECT_NE(log_text().find("[quarnel_lib::relay][INFO] relay: not allowed (yet)\n"), std::string::npos)
        << log_text();
}

TEST_F(Relay, TheTokenFileHoldsTheBytesWithMode0600) {
    init(*app);
    store_token("first");
    replace_token("rotated token");
    EXPECT_EQ(read_file(token_path_), "rotated token");
    struct stat st {};
    ASSERT_EQ(stat(token_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        std::lock_guard l(R.token_mutex);
        EXPECT_EQ(R.token, "rotated token");
    }
    // Nothing but the file: no temporary left behind.
    EXPECT_EQ(testing::sorted_entries(token_path_.parent_path()).size(), 1u);
    clear_token();
    EXPECT_FALSE(std::filesystem::exists(token_path_));
    std::lock_guard l(R.token_mutex);
    EXPECT_EQ(R.token, std::nullopt);
    EXPECT_EQ(log_text().find("rotated token"), std::string::npos);
}

TEST(ConsentRecord, AcceptedAndRefusedForms) {
    struct Case {
        const char* text;
        std::optional<Consent> record;
    } cases[] = {
        {R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})", Consent{"1.41.1+4", true, 5, 2}},
        {R"({"version":"1.41.1+4","allowed":true,"at":5})", Consent{"1.41.1+4", true, 5, 1}},
        {R"({"at":7,"text_rev":3,"allowed":false,"version":"v"})", Consent{"v", false, 7, 3}},
        {R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2,"extra":1})", Consent{"1.41.1+4", true, 5, 2}},
        {R"({"version":"v","allowed":true,"at":5,"extra":1,"extra":2})", Consent{"v", true, 5, 1}},
        {" \n\t{\"version\":\"v\",\"allowed\":true,\"at\":0}\r\n ", Consent{"v", true, 0, 1}},
        {R"(["1.41.1+4",false,5,2])", Consent{"1.41.1+4", false, 5, 2}},
        {R"(["1.41.1+4",true,5])", Consent{"1.41.1+4", true, 5, 1}},
        {R"({"version":"v","allowed":true,"at":18446744073709551615,"text_rev":4294967295})",
         Consent{"v", true, 18446744073709551615ull, 4294967295u}},
        {R"({"version":"v","allowed":true,"at":5,"text_rev":0})", Consent{"v", true, 5, 0}},
        // Duplicates of the record's own members.
        {R"({"version":"v","allowed":true,"at":5,"at":6})", std::nullopt},
        {R"({"version":"v","version":"v","allowed":true,"at":5})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":5,"text_rev":2,"text_rev":2})", std::nullopt},
        // Missing members, wrong types.
        {R"({"version":"v","allowed":true})", std::nullopt},
        {R"({"allowed":true,"at":5})", std::nullopt},
        {R"({"version":"v","at":5})", std::nullopt},
        {R"({"version":1,"allowed":true,"at":5})", std::nullopt},
        {R"({"version":"v","allowed":"true","at":5})", std::nullopt},
        {R"({"version":"v","allowed":1,"at":5})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":"5"})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":null})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":5,"text_rev":null})", std::nullopt},
        // Negative or fractional "at", out-of-range text_rev.
        {R"({"version":"v","allowed":true,"at":-1})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":2.5})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":5.0})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":1e3})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":18446744073709551616})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":5,"text_rev":4294967296})", std::nullopt},
        {R"({"version":"v","allowed":true,"at":5,"text_rev":-1})", std::nullopt},
        // Arrays of the wrong length or order.
        {R"(["v",true])", std::nullopt},
        {R"(["v",true,5,2,9])", std::nullopt},
        {R"([true,"v",5])", std::nullopt},
        {R"(["v",true,-5])", std::nullopt},
        // Trailing content and other values.
        {R"({"version":"v","allowed":true,"at":5} x)", std::nullopt},
        {R"({"version":"v","allowed":true,"at":5}{})", std::nullopt},
        {"\xEF\xBB\xBF{\"version\":\"v\",\"allowed\":true,\"at\":5}", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"\"text\"", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(consent::parse(c.text), c.record) << c.text;
}

TEST(ConsentRecord, TheWrittenFormKeepsTheRecordsOrderAndReadsBack) {
    Consent c{"1.41.1+4", true, 1700000000, 2};
    EXPECT_EQ(consent::encode(c), R"({"version":"1.41.1+4","allowed":true,"at":1700000000,"text_rev":2})");
    EXPECT_EQ(consent::parse(consent::encode(c)), c);
    Consent quoted{"a\"b\\", false, 0, 2};
    EXPECT_EQ(consent::parse(consent::encode(quoted)), quoted);
}

TEST(ConsentRecord, DecisionTable) {
    struct Case {
        const char* what;
        std::optional<Consent> record;
        Decision decision;
    } cases[] = {
        {"no record", std::nullopt, {false, true}},
        {"allowed, revision 2", Consent{"1.0.0", true, 5, 2}, {true, false}},
        {"allowed, revision 3", Consent{"1.0.0", true, 5, 3}, {true, false}},
        {"allowed, revision 1", Consent{"1.41.1+4", true, 5, 1}, {false, true}},
        {"allowed, revision 0", Consent{"1.41.1+4", true, 5, 0}, {false, true}},
        {"denied, this version", Consent{"1.41.1+4", false, 5, 2}, {false, false}},
        {"denied, this version, revision 1", Consent{"1.41.1+4", false, 5, 1}, {false, false}},
        {"denied, another version", Consent{"1.42.0", false, 5, 2}, {false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(consent::decide(c.record, "1.41.1+4"), c.decision) << c.what;
}

TEST(ConsentRecord, PageUrlAndNestingLimit) {
    EXPECT_EQ(consent::page_url("https://vexa.example", "1.41.1+4"),
              "https://vexa.example/public/desktop/relay-consent.html?v=1.41.1+4&rev=2");
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_EQ(parse_json(deep), std::nullopt);
    std::string shallow = std::string(20, '[') + std::string(20, ']');
    EXPECT_TRUE(parse_json(shallow));
    // The JSON reader underneath stops at a NUL byte; the text does not.
    EXPECT_EQ(parse_json(std::string("{\"t\":\"close\"}\0junk", 18)), std::nullopt);
    EXPECT_EQ(parse_json(std::string("{\"t\":\"a\0b\"}", 12)), std::nullopt);
    EXPECT_EQ(parse_json(std::string("{}\0", 3)), std::nullopt);
}

// The consent window's policy, with what the view knows of the frame: a
// choice is the first "choice" pair and counts only from the consent page's
// own top document; it never loads (so no request for it reaches the site),
// a page without an answer loads, and nothing else does.
TEST_F(Relay, ConsentPolicyTakesTheFirstChoiceOfTheTopDocument) {
    testing::ScopedEnv origin("VEXA_ORIGIN", "http://127.0.0.1:8080");
    using platform::Frame;
    using D = platform::FrameDecision;
    const std::string page = "http://127.0.0.1:8080/public/desktop/relay-consent.html?v=1.41.1+4&rev=2";
    const std::string frame_warning =
        "[quarnel_lib::relay::consent][WARN] relay consent: ignoring a choice from a frame inside the page";
    struct Case {
        std::string url;
        Frame frame;
        std::optional<std::string> document;
        D decision;
        bool answered;
        std::string log;
    } cases[] = {
        {page, Frame::Main, std::nullopt, D::Load, false, ""},
        {page + "&choice=allow", Frame::Main, page, D::Refuse, true, ""},
        {page + "&choice=deny&choice=allow", Frame::Main, page, D::Refuse, true, ""},
        // The first pair is no answer: the page loads, whatever follows.
        {page + "&choice=maybe&choice=allow", Frame::Main, page, D::Load, false, ""},
        {page + "&choice=ALLOW", Frame::Main, page, D::Load, false, ""},
        {page + "&choice=allow", Frame::Unknown, page, D::Refuse, false, frame_warning},
        {page + "&choice=allow", Frame::Sub, page, D::Refuse, false, frame_warning},
        {page, Frame::Unknown, page, D::Refuse, false, ""},
        {page + "&choice=allow", Frame::Main, "http://127.0.0.1:8080/other.html", D::Refuse, false,
         "[quarnel_lib::relay::consent][WARN] relay consent: ignoring a choice from another page"},
        {"http://127.0.0.1:8080/public/desktop/other.html?choice=allow", Frame::Main, page, D::Refuse, false, ""},
        {"http://localhost:8080/public/desktop/relay-consent.html?choice=allow", Frame::Main, page, D::Refuse, false,
         ""},
    };
    for (const auto& c : cases) {
        clear_log();
        consent::ANSWERED.store(false);
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(consent::on_framed_navigation(*app, *url, c.frame, c.document), c.decision) << c.url;
        EXPECT_EQ(consent::ANSWERED.load(), c.answered) << c.url;
        std::vector<std::string> lines;
        for (const auto& l : log_lines())
            if (l.find("relay consent:") != std::string::npos) lines.push_back(l);
        EXPECT_EQ(lines, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.url;
    }
    consent::ANSWERED.store(false);
}

TEST_F(Relay, LoadAndSaveGoThroughTheFile) {
    EXPECT_EQ(consent::load(*app), std::nullopt);
    write_consent("[\"1.41.1+4\",false,5,2]");
    EXPECT_EQ(consent::load(*app), (Consent{"1.41.1+4", false, 5, 2}));
    EXPECT_EQ(consent::decision(*app), (Decision{false, false}));
    write_consent("{\"version\":\"1.41.1+4\",\"allowed\":true,\"at\":5,\"x\":\"\xff\"}");
    EXPECT_EQ(consent::load(*app), std::nullopt) << "not UTF-8";

    // The clock the record is stamped with; std::time reads a coarse one
    // that lags it by a tick just after a second begins.
    auto now = [] { return agent::unix_ms() / 1000; };
    auto before = now();
    consent::save(*app, true);
    auto after = now();
    auto saved = consent::parse(read_file(consent_path_));
    ASSERT_TRUE(saved) << read_file(consent_path_);
    EXPECT_EQ(saved->version, "1.41.1+4");
    EXPECT_TRUE(saved->allowed);
    EXPECT_EQ(saved->text_rev, 2u);
    EXPECT_GE(saved->at, before);
    EXPECT_LE(saved->at, after);
    EXPECT_EQ(read_file(consent_path_),
              R"({"version":"1.41.1+4","allowed":true,"at":)" + std::to_string(saved->at) + R"(,"text_rev":2})");
    EXPECT_EQ(log_text(), "") << "an invalid file says nothing";
}

TEST(Status, JsonKeysInOrderFromTheCounters) {
    EXPECT_EQ(status_json(),
              R"({"accepting":false,"allowed":false,"bytes_down":0,"bytes_up":0,"connected":false,"sessions":0})");
    R.allowed.store(true);
    R.stats->accepting.store(true);
    R.stats->connected.store(true);
    R.stats->sessions.store(3);
    R.stats->bytes_up.store(18446744073709551615ull);
    R.stats->bytes_down.store(1234);
    EXPECT_EQ(status_json(), R"({"accepting":true,"allowed":true,"bytes_down":1234,"bytes_up":18446744073709551615,)"
                             R"("connected":true,"sessions":3})");
}

// A stand-in agent: counts its runs, ends when told to stop, and then waits
// for the test before its thread ends (the "ending" phase).
struct FakeAgent {
    std::mutex mutex;
    std::condition_variable cv;
    int runs = 0;
    int stopped = 0;
    bool let_end = true;
    std::vector<std::string> tokens;

    AgentEntry entry() {
        return [this](platform::App&, std::string token, StopReceiver stop, std::shared_ptr<RelayStats>) {
            {
                std::lock_guard l(mutex);
                ++runs;
                tokens.push_back(token);
            }
            cv.notify_all();
            while (!stop.value() && !stop.sender_gone()) std::this_thread::sleep_for(1ms);
            std::unique_lock l(mutex);
            ++stopped;
            cv.notify_all();
            cv.wait(l, [this] { return let_end; });
        };
    }
    template <typename P>
    bool wait(P&& p) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, 10s, std::forward<P>(p));
    }
};

TEST_F(Relay, StartRunsOneAgentAtATime) {
    FakeAgent fake;
    set_agent_entry(fake.entry());
    write_consent(R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})");
    write_file(token_path_, "t1");
    init(*app);
    ASSERT_TRUE(fake.wait([&] { return fake.runs == 1; }));
    EXPECT_TRUE(R.running.load());
    start(*app);
    start(*app);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.runs, 1);
    EXPECT_EQ(fake.tokens, std::vector<std::string>{"t1"});

    // Allowed again while allowed: the record is rewritten and the line
    // logged, no second agent.
    std::filesystem::remove(consent_path_);
    set_allowed(*app, true);
    EXPECT_TRUE(std::filesystem::exists(consent_path_));
    EXPECT_EQ(testing::count(log_text(), "[quarnel_lib::relay][INFO] relay: allowed\n"), 2u) << log_text();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.runs, 1);

    // Denied: the agent is told to stop, and its thread clears running.
    set_allowed(*app, false);
    ASSERT_TRUE(fake.wait([&] { return fake.stopped == 1; }));
    ASSERT_TRUE(testing::wait_until([] { return !R.running.load(); }));
    auto record = consent::load(*app);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->allowed);
}

TEST_F(Relay, AnAllowWhileThePreviousAgentIsEndingStartsNone) {
    FakeAgent fake;
    fake.let_end = false;
    set_agent_entry(fake.entry());
    write_file(token_path_, "t1");
    init(*app);
    set_allowed(*app, true);
    ASSERT_TRUE(fake.wait([&] { return fake.runs == 1; }));
    set_allowed(*app, false);
    ASSERT_TRUE(fake.wait([&] { return fake.stopped == 1; }));
    EXPECT_TRUE(R.running.load()) << "still ending";
    set_allowed(*app, true);
    EXPECT_TRUE(R.allowed.load());
    {
        std::lock_guard l(fake.mutex);
        fake.let_end = true;
    }
    fake.cv.notify_all();
    ASSERT_TRUE(testing::wait_until([] { return !R.running.load(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.runs, 1) << "allowed and idle until the next change";
    EXPECT_TRUE(R.allowed.load());
}

TEST_F(Relay, NothingStartsAfterQuitOrWithoutAToken) {
    FakeAgent fake;
    set_agent_entry(fake.entry());
    init(*app);
    set_allowed(*app, true);
    EXPECT_NE(log_text().find("relay: allowed, waiting for the game page to pair this client\n"), std::string::npos);
    EXPECT_EQ(fake.runs, 0);

    R.quitting.store(true);
    pair(*app, "t2");
    start(*app);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.runs, 0);
    EXPECT_FALSE(R.running.load());
    EXPECT_EQ(read_file(token_path_), "t2") << "the token is still kept";
}

TEST_F(Relay, PairingStoresEveryTimeAndStartsOnTheFirstToken) {
    FakeAgent fake;
    set_agent_entry(fake.entry());
    write_consent(R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})");
    init(*app);
    EXPECT_EQ(fake.runs, 0);
    for (std::size_t n : {std::size_t{0}, std::size_t{4097}}) pair(*app, std::string(n, 'x'));
    EXPECT_EQ(testing::count(log_text(), "[quarnel_lib::relay][WARN] relay: ignoring an implausible pairing token\n"),
              2u);
    EXPECT_FALSE(std::filesystem::exists(token_path_));

    pair(*app, std::string(4096, 'p'));
    ASSERT_TRUE(fake.wait([&] { return fake.runs == 1; }));
    EXPECT_EQ(read_file(token_path_), std::string(4096, 'p'));
    std::filesystem::remove(token_path_);
    pair(*app, std::string(4096, 'p'));
    EXPECT_EQ(read_file(token_path_), std::string(4096, 'p')) << "rewritten, also when unchanged";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.runs, 1);
}

TEST_F(Relay, AllowRequestsFollowTheRecordsWordingRevision) {
    // A denial answered to the current wording: allowed at once, no window.
    write_consent(R"({"version":"1.41.1+4","allowed":false,"at":5,"text_rev":2})");
    init(*app);
    request_allow(*app, true);
    EXPECT_TRUE(R.allowed.load());
    EXPECT_EQ(log_text().find("consent wording changed"), std::string::npos);
    request_allow(*app, false);
    EXPECT_FALSE(R.allowed.load());
    EXPECT_EQ(consent::load(*app)->allowed, false);
}

TEST_F(Relay, ResidencyFollowsTheFlagsOfBothServices) {
    struct Case {
        bool allowed, relay_quitting, link_running, link_quitting;
        bool resident;
    } cases[] = {
        {false, false, false, false, false}, {true, false, false, false, true}, {true, true, false, false, false},
        {false, false, true, false, true},   {false, false, true, true, false}, {true, true, true, true, false},
        {true, false, true, true, true},
    };
    for (const auto& c : cases) {
        R.allowed.store(c.allowed);
        R.quitting.store(c.relay_quitting);
        steam::STEAM.running.store(c.link_running);
        steam::STEAM.quitting.store(c.link_quitting);
        EXPECT_EQ(any_resident(), c.resident) << c.allowed << c.relay_quitting << c.link_running << c.link_quitting;
    }
    steam::STEAM.running.store(false);
    steam::STEAM.quitting.store(false);
}

}  // namespace
}  // namespace quarnel::relay
