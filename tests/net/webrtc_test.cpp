// The WebRTC wrapper against a real browser (Debian's chromium) as the
// offering side. Runs inside a private network namespace (tools/netns-run.sh):
// both ends gather on the veth address 198.51.100.7 only.
#include "net/webrtc.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <map>
#include <thread>

#include "support/browser.h"
#include "support/needs.h"
#include "support/process.h"

namespace quarnel::webrtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BrowserPlayer;
using testing::patient;

bool in_private_namespace() { return std::getenv("QUARNEL_IN_NETNS") != nullptr; }

std::string b64(const std::vector<std::uint8_t>& v) {
    gchar* e = g_base64_encode(v.data(), v.size());
    std::string s(e);
    g_free(e);
    return s;
}

// A browser tab that offers, and this side's connection that answers; the
// signalling runs through the test.
class Rig {
public:
    Rig() : log_dir_("quarnel-webrtc"), browser_(log_dir_.path() / "browser.log") {}
    ~Rig() {
        pc.reset();
        g_main_context_unref(ctx_);
    }

    // Runs the context and forwards the browser's reports until the
    // condition holds.
    template <typename C>
    bool spin(C&& done, std::chrono::milliseconds timeout = patient(20000ms)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            while (g_main_context_iteration(ctx_, FALSE)) {}
            for (auto& r : browser_.take_all()) handle(r);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    void handle(const json& r) {
        std::string t = r.value("t", "");
        if (t == "offer") offer = r["sdp"];
        if (t == "ice" && pc) {
            auto c = candidate_from_json(r["c"]);
            ASSERT_TRUE(c) << c.error();
            EXPECT_TRUE(pc->add_ice_candidate(*c));
        }
        if (t == "open") page_open[r["label"]] = true;
        if (t == "close") page_closed[r["label"]] = true;
        if (t == "msg") page_msgs.push_back(r);
        if (t == "state") page_states.push_back(r["s"]);
        if (t == "churn_open") churned = true;
    }

    // Offer, answer, candidates both ways, until both channels are open on
    // both ends.
    void connect(json start = {{"t", "start"}}) {
        ASSERT_TRUE(browser_.ready()) << testing::read_file(log_dir_.path() / "browser.log");
        browser_.send(start);
        ASSERT_TRUE(spin([&] { return !offer.is_null(); }));
        PeerConnection::Handlers h;
        h.on_ice_candidate = [this](CandidateInit c) {
            local.push_back(c);
            if (!c.candidate.empty()) browser_.send({{"t", "ice"}, {"c", json::parse(to_json(c).dump())}});
        };
        h.on_state = [this](PeerState s) { states.push_back(s); };
        h.on_streams_exceeded = [this](std::uint16_t max) { exceeded.push_back(max); };
        h.on_data_channel = [this](std::shared_ptr<DataChannel> ch) {
            ch->set_handlers({[this, label = ch->label()](std::vector<std::uint8_t> b) {
                                  got.push_back({label, std::move(b)});
                              },
                              [this, label = ch->label()] { closed[label] = true; }});
            channels[ch->label()] = ch;
        };
        Config config;
        config.local_addresses = {"198.51.100.7"};
        auto made = PeerConnection::create(ctx_, config, std::move(h));
        ASSERT_TRUE(made) << made.error();
        pc = std::move(*made);
        auto desc = description_from_json(offer);
        ASSERT_TRUE(desc) << desc.error();
        int step = 0;
        pc->set_remote_description(*desc, [&](std::expected<void, std::string> r) {
            ASSERT_TRUE(r) << r.error();
            pc->create_answer([&](std::expected<SessionDescription, std::string> a) {
                ASSERT_TRUE(a) << a.error();
                pc->set_local_description(*a, [&](std::expected<void, std::string> r) {
                    ASSERT_TRUE(r) << r.error();
                    auto local = pc->local_description();
                    ASSERT_TRUE(local);
                    EXPECT_EQ(local->type, "answer");
                    browser_.send({{"t", "answer"}, {"sdp", to_json(*local)}});
                    step = 1;
                });
            });
        });
        ASSERT_TRUE(spin([&] { return step == 1; }));
        std::size_t want = start.contains("labels") ? start["labels"].size() : 2;
        ASSERT_TRUE(spin([&] { return channels.size() == want && page_open.size() == want; }))
            << channels.size() << " " << page_open.size() << "\n"
            << testing::read_file(log_dir_.path() / "browser.log");
    }

    struct Got {
        std::string label;
        std::vector<std::uint8_t> bytes;
    };

    testing::TempDir log_dir_;
    BrowserPlayer browser_;
    GMainContext* ctx_ = g_main_context_new();
    json offer;
    std::unique_ptr<PeerConnection> pc;
    std::vector<CandidateInit> local;
    std::vector<PeerState> states;
    std::vector<std::uint16_t> exceeded;
    std::map<std::string, std::shared_ptr<DataChannel>> channels;
    std::vector<Got> got;
    std::map<std::string, bool> closed, page_open, page_closed;
    std::vector<json> page_msgs;
    std::vector<std::string> page_states;
    bool churned = false;
};

class WebRtc : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_namespace()) QUARNEL_CANNOT_RUN("runs inside tools/netns-run.sh only");
        if (auto why = BrowserPlayer::unavailable()) QUARNEL_CANNOT_RUN(*why);
    }
};

TEST_F(WebRtc, AnswersABrowsersOfferAndCarriesLargestMessagesBothWays) {
    Rig rig;
    // Each channel's first message is sent the moment it opens: none is lost.
    rig.connect({{"t", "start"}, {"greet", true}});
    ASSERT_TRUE(rig.spin([&] { return rig.got.size() == 2; }));
    for (auto& g : rig.got) EXPECT_EQ(std::string(g.bytes.begin(), g.bytes.end()), "first on " + g.label);
    rig.got.clear();
    // The candidates carry the members browsers read, in their order.
    ASSERT_FALSE(rig.local.empty());
    auto& first = rig.local.front();
    EXPECT_NE(first.candidate.find("198.51.100.7"), std::string::npos) << first.candidate;
    json c = json::parse(to_json(first).dump());
    std::vector<std::string> keys;
    auto ordered = to_json(first);
    for (auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"candidate", "sdpMLineIndex", "sdpMid", "usernameFragment"}));
    EXPECT_EQ(c["sdpMLineIndex"], 0);
    EXPECT_TRUE(c["sdpMid"].is_string());
    EXPECT_TRUE(c["usernameFragment"].is_string());

    rig.browser_.send({{"t", "send"}, {"label", "vexa-vol"}, {"size", 16384}, {"fill", 7}});
    rig.browser_.send({{"t", "send"}, {"label", "vexa-vol-ctl"}, {"text", std::string(4096, 'c')}});
    ASSERT_TRUE(rig.spin([&] { return rig.got.size() == 2; }));
    // The two channels are separate streams: no order between them.
    std::map<std::string, Rig::Got> by_label;
    for (auto& g : rig.got) by_label[g.label] = g;
    EXPECT_EQ(by_label["vexa-vol"].bytes, std::vector<std::uint8_t>(16384, 7));
    EXPECT_EQ(by_label["vexa-vol-ctl"].bytes, std::vector<std::uint8_t>(4096, 'c'));
    // A text is its bytes, whole: NULs and the bytes after them included,
    // as is an empty one.
    rig.got.clear();
    for (std::string text :
         {std::string("a\0b\0", 4), std::string(), std::string("\0", 1), std::string("\xc3\xa9\0z", 4)})
        rig.browser_.send({{"t", "send"}, {"label", "vexa-vol-ctl"}, {"text", text}});
    ASSERT_TRUE(rig.spin([&] { return rig.got.size() == 4; }));
    EXPECT_EQ(rig.got[0].bytes, (std::vector<std::uint8_t>{'a', 0, 'b', 0}));
    EXPECT_EQ(rig.got[1].bytes, std::vector<std::uint8_t>{});
    EXPECT_EQ(rig.got[2].bytes, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(rig.got[3].bytes, (std::vector<std::uint8_t>{0xc3, 0xa9, 0, 'z'}));

    std::vector<std::uint8_t> big(16384);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i);
    ASSERT_TRUE(rig.channels["vexa-vol"]->send(big));
    ASSERT_TRUE(rig.channels["vexa-vol-ctl"]->send_text(std::string(4096, 'x')));
    // Empty messages are never handed to the stack.
    EXPECT_FALSE(rig.channels["vexa-vol"]->send({}));
    EXPECT_FALSE(rig.channels["vexa-vol-ctl"]->send_text(""));
    ASSERT_TRUE(rig.spin([&] { return rig.page_msgs.size() == 2; }));
    std::map<std::string, json> at_page;
    for (auto& m : rig.page_msgs) at_page[m["label"]] = m;
    EXPECT_EQ(at_page["vexa-vol"]["b64"], b64(big));
    EXPECT_EQ(at_page["vexa-vol-ctl"]["text"], std::string(4096, 'x'));
    EXPECT_TRUE(rig.closed.empty());
}

TEST_F(WebRtc, ChannelsOfOtherLabelsArriveTooAndClosingIsSeenByTheBrowserAtOnce) {
    Rig rig;
    rig.connect({{"t", "start"}, {"labels", {"vexa-vol", "other", "vexa-vol-ctl"}}});
    EXPECT_TRUE(rig.channels.contains("other"));
    auto t0 = std::chrono::steady_clock::now();
    bool done = false;
    rig.pc->close([&] { done = true; });
    ASSERT_TRUE(rig.spin([&] { return done && rig.page_closed.size() == 3; }, patient(10000ms)))
        << rig.page_closed.size();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, patient(5s));
    rig.pc.reset();
}

// Each stream costs webrtcbin threads until the connection ends: past the
// limit the connection takes nothing more, and says so once.
TEST_F(WebRtc, ARemoteSettingUpMoreStreamsThanTheLimitIsCutOffBeforeTheyArrive) {
    Rig rig;
    rig.connect();
    rig.browser_.send({{"t", "churn"}, {"n", 60}});
    ASSERT_TRUE(rig.spin([&] { return !rig.exceeded.empty(); }, patient(90000ms)));
    // Until the page has seen all its channels open (or given up on them).
    rig.spin([&] { return rig.churned; }, patient(60000ms));
    EXPECT_EQ(rig.exceeded, std::vector<std::uint16_t>{16});
    EXPECT_LE(rig.channels.size(), 16u);
    // Nothing of the page gets through any more, the channels that came
    // before included.
    rig.got.clear();
    rig.browser_.send({{"t", "send"}, {"label", "vexa-vol"}, {"text", "late"}});
    rig.spin([] { return false; }, 1000ms);
    EXPECT_TRUE(rig.got.empty());
}

TEST_F(WebRtc, TheBrowserClosingItsSideEndsTheConnection) {
    Rig rig;
    rig.connect();
    rig.browser_.send({{"t", "close_pc"}});
    ASSERT_TRUE(rig.spin(
        [&] {
            return !rig.states.empty() &&
                   (rig.states.back() == PeerState::Closed || rig.states.back() == PeerState::Failed);
        },
        30s));
    EXPECT_EQ(rig.states.back(), PeerState::Closed);
    // One end state only.
    int ends = 0;
    for (auto s : rig.states) ends += s == PeerState::Closed || s == PeerState::Failed;
    EXPECT_EQ(ends, 1);
}

TEST(WebRtcJson, DescriptionsAndCandidatesReadAndWrite) {
    auto d = description_from_json(json{{"type", "offer"}, {"sdp", "v=0\r\n"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, "offer");
    EXPECT_EQ(to_json(*d).dump(), R"({"sdp":"v=0\r\n","type":"offer"})");
    for (auto bad : {json::array(), json{{"type", "offer"}}, json{{"type", 1}, {"sdp", "x"}},
                     json{{"type", "nonsense"}, {"sdp", "x"}}})
        EXPECT_FALSE(description_from_json(bad)) << bad;

    auto c = candidate_from_json(json{{"candidate", "candidate:1 1 udp 1 198.51.100.9 5000 typ host"},
                                      {"sdpMid", "0"},
                                      {"sdpMLineIndex", 0},
                                      {"usernameFragment", nullptr}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sdp_mid, "0");
    EXPECT_EQ(c->sdp_mline_index, 0u);
    EXPECT_FALSE(c->username_fragment);
    EXPECT_EQ(
        to_json(*c).dump(),
        R"({"candidate":"candidate:1 1 udp 1 198.51.100.9 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})");
    c->url = "stun:x";
    EXPECT_EQ(
        to_json(*c).dump(),
        R"({"candidate":"candidate:1 1 udp 1 198.51.100.9 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","url":"stun:x","usernameFragment":null})");
    EXPECT_FALSE(candidate_from_json(json{{"sdpMid", "0"}}));
    EXPECT_FALSE(candidate_from_json(json{{"candidate", 5}}));
    EXPECT_EQ(state_name(PeerState::Failed), "failed");
    EXPECT_EQ(state_name(PeerState::Closed), "closed");
}

}  // namespace
}  // namespace quarnel::webrtc
