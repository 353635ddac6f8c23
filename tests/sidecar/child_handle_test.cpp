// The child's request handler against the Steamworks stand-in in test mode:
// the replies, and the arguments that reach the flat functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "args.h"
#include "child.h"
#include "support/process.h"

namespace quarnel::keltrim::child {
namespace {

using transport::Bytes;

constexpr uint64_t kUser = 76561198000000001ULL;

class ChildHandle : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        std::ofstream("steam_appid.txt") << "10";
        SteamInitErrMsg msg{};
        ASSERT_EQ(SteamAPI_InitFlat(&msg), kSteamInitOk) << msg;
        SteamAPI_ManualDispatch_Init();
        user_ = SteamAPI_SteamUser_v023();
        ASSERT_NE(user_, nullptr);
        trace();  // drop the init line
    }
    void TearDown() override {
        SteamAPI_Shutdown();
        std::filesystem::current_path(cwd_);
    }

    // The stand-in's trace since the last call.
    std::string trace() {
        std::string text = testing::read_file(dir_ / "trace");
        std::filesystem::remove(dir_ / "trace");
        return text;
    }

    Bytes handle_text(std::string_view request) { return handle(user_, args::bytes_of(request)); }

    static Bytes ticket_reply(uint16_t port, uint32_t n) {
        Bytes want = {'o', 'k', ' '};
        for (int i = 0; i < 8; ++i) want.push_back(uint8_t(kUser >> (8 * i)));
        for (int i = 0; i < 4; ++i) want.push_back(uint8_t(n >> (8 * i)));
        for (uint32_t i = 0; i < n; ++i) want.push_back(uint8_t(port + i));
        return want;
    }

    testing::TempDir tmp_{"keltrim-handle-test"};
    std::filesystem::path dir_ = tmp_.path(), cwd_;
    testing::ScopedEnv fake_{"KELTRIM_FAKE_STEAM", "1"}, user_id_{"KELTRIM_FAKE_STEAM_ID", std::to_string(kUser)},
        trace_{"KELTRIM_FAKE_STEAM_TRACE", (dir_ / "trace").string()};
    ISteamUser* user_ = nullptr;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(ChildHandle, Table) {
    struct Case {
        std::string_view request;
        Bytes reply;
        std::string trace;  // what reached Steamworks
    };
    const Case cases[] = {
        {"conn 1.2.3.4:27015 123abc 1", ticket_reply(27015, 234),
         "initiate sid=123 ip=16909060 port=27015 secure=1 max=2048\n"},
        {"conn 1.2.3.4:27015 abc 1", ticket_reply(27015, 234),
         "initiate sid=0 ip=16909060 port=27015 secure=1 max=2048\n"},
        {"conn 1.2.3.4:27015 18446744073709551616 1", ticket_reply(27015, 234),
         "initiate sid=0 ip=16909060 port=27015 secure=1 max=2048\n"},
        {"conn 1.2.3.4:27015 18446744073709551615x 1", ticket_reply(27015, 234),
         "initiate sid=18446744073709551615 ip=16909060 port=27015 secure=1 max=2048\n"},
        {"conn 10.0.0.1:5", ticket_reply(5, 234), "initiate sid=0 ip=167772161 port=5 secure=0 max=2048\n"},
        {"conn 10.0.0.1:5 9 0", ticket_reply(5, 234), "initiate sid=9 ip=167772161 port=5 secure=0 max=2048\n"},
        {"conn 10.0.0.1:5 9 00", ticket_reply(5, 234), "initiate sid=9 ip=167772161 port=5 secure=1 max=2048\n"},
        {"conn 10.0.0.1:5 9 -1", ticket_reply(5, 234), "initiate sid=9 ip=167772161 port=5 secure=1 max=2048\n"},
        {"conn 10.0.0.1:5 9 2 extra tokens", ticket_reply(5, 234),
         "initiate sid=9 ip=167772161 port=5 secure=1 max=2048\n"},
        {"\tconn\n255.0.0.1:65535\r\f7 1", ticket_reply(65535, 234),
         "initiate sid=7 ip=4278190081 port=65535 secure=1 max=2048\n"},
        {"conn 1.2.3.04:1 5 1", text("err bad server address"), ""},
        {"conn 1.2.3.4 5 1", text("err bad server address"), ""},
        {"conn", text("err bad server address"), ""},
        {"term 1.2.3.4:27015", text("ok"), "terminate ip=16909060 port=27015\n"},
        {"term 1.2.3.4:27015 junk", text("ok"), "terminate ip=16909060 port=27015\n"},
        {"term nonsense", text("ok"), ""},
        {"term", text("ok"), ""},
        {"", text("err unknown child request \"\""), ""},
        {" \t\r\n", text("err unknown child request \"\""), ""},
        {"CONN 1.2.3.4:1", text("err unknown child request \"CONN\""), ""},
        {"fo\"o\\ x", text("err unknown child request \"fo\\\"o\\\\\""), ""},
        {"\x01", text("err unknown child request \"\\u{1}\""), ""},
        {"conn 1.2.3.4:1 \xff", text("err non-utf8 request"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request));
        EXPECT_EQ(handle_text(c.request), c.reply);
        EXPECT_EQ(trace(), c.trace);
    }
}

TEST_F(ChildHandle, RefusalAndTicketLengths) {
    {
        testing::ScopedEnv refuse("KELTRIM_FAKE_STEAM_REFUSE", "1");
        EXPECT_EQ(handle_text("conn 1.2.3.4:27015 1 1"), text("err steam refused to issue an auth ticket"));
    }

    const std::pair<const char*, Bytes> cases[] = {
        {"0", text("err steam refused to issue an auth ticket")},
        {"1", ticket_reply(27015, 1)},
        {"2048", ticket_reply(27015, 2048)},
        {"3000", ticket_reply(27015, 2048)},  // a result past the buffer is capped at its size
    };
    for (const auto& [len, want] : cases) {
        SCOPED_TRACE(len);
        testing::ScopedEnv ticket_len("KELTRIM_FAKE_STEAM_TICKET_LEN", len);
        EXPECT_EQ(handle_text("conn 1.2.3.4:27015 1 1"), want);
    }
}

TEST_F(ChildHandle, ReplyToALongUnknownCommandStillFitsInAFrame) {
    const std::string command(4096, '\x10');  // each byte shows as \u{10}
    const Bytes reply = handle_text(command);
    ASSERT_LE(reply.size(), wire::kMaxPayload);
    const std::string text(reply.begin(), reply.end());
    EXPECT_TRUE(text.starts_with("err unknown child request \"\\u{10}\\u{10}")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("\\u{10}\""));
}

TEST(LeadingSteamId, Table) {
    const std::pair<std::string_view, uint64_t> cases[] = {
        {"90071996842377216", 90071996842377216ULL},
        {"123abc", 123},
        {"abc", 0},
        {"", 0},
        {"-5", 0},
        {"+5", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& [token, want] : cases) EXPECT_EQ(leading_steam_id(token), want) << token;
}

}  // namespace
}  // namespace quarnel::keltrim::child
