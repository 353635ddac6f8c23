// keltrim --child <appid> run directly, and the command line's other modes.
#include <gtest/gtest.h>

#include "harness.h"

namespace keltrim_test {
namespace {

using Lines = std::vector<std::string>;

Bytes ready_frame() { return quarnel::wire::encode_ready(kUser); }

TEST(CommandLine, ChildArgumentErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--child"},     {"--child", "x"},   {"--child", "-1"}, {"--child", "4294967296"},
        {"--child", ""}, {"--child", "1 0"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "(none)");
        TempDir tmp;
        Keltrim k(args, test_env(tmp));
        EXPECT_EQ(k.wait(), 1);
        EXPECT_EQ(k.lines(), Lines{"[keltrim] fatal: invalid args, missing \"appid\""});
        EXPECT_TRUE(tmp.scratch_dirs("").empty());
    }
}

TEST(CommandLine, Usage) {
    const std::string usage =
        "usage:\n  keltrim --stdio\n  keltrim [listen-addr]   (default 127.0.0.1:27420)\n  keltrim --child <appid>\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"-h", "--stdio"}}) {
        TempDir tmp;
        Keltrim k(args, test_env(tmp));
        EXPECT_EQ(k.wait(), 0);
        std::string err;
        for (const auto& l : k.lines()) err += l + "\n";
        EXPECT_EQ(err, usage);
        EXPECT_TRUE(k.unread_stdout().empty());
    }
}

TEST(CommandLine, HelpAfterAnotherArgumentIsNotHelp) {
    TempDir tmp;
    Keltrim k({"--stdio", "-h"}, test_env(tmp));
    k.close_stdin();
    EXPECT_EQ(k.wait(), 0);
    EXPECT_EQ(k.lines(), (Lines{"[keltrim] starting in stdio mode", "[keltrim] session open on stdio",
                                "[keltrim] peer closed the connection"}));
}

TEST(Child, OrderlyEndAfterQueuedRequests) {
    TempDir tmp;
    Keltrim k({"--child", "+10"}, test_env(tmp, {{"KELTRIM_FAKE_STEAM_CALLBACKS", "5"}}));
    auto ready = k.read_frame();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, ready_frame());
    ASSERT_EQ(tmp.scratch_dirs("10").size(), 1u);
    // Give the pump a pass so that the pending callbacks are taken.
    std::this_thread::sleep_for(120ms);
    k.send("conn 1.2.3.4:27015 5 1");
    k.send("term 1.2.3.4:27015");
    k.send("");
    k.close_stdin();
    EXPECT_EQ(k.wait(), 0);
    auto ticket = k.read_frame();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->size(), 15u + 234u);
    EXPECT_EQ(k.read_frame(), bytes("ok"));
    EXPECT_EQ(k.read_frame(), bytes("err unknown child request \"\""));
    EXPECT_EQ(k.lines(tmp.path()),
              (Lines{"[keltrim] child: appid 10, scratch $TMP/keltrim-10-XXXXXXXX",
                     "[keltrim] child: steam up, appid AppId(10), steamid " + std::to_string(kUser),
                     "[keltrim] child: initiate_game_connection 1.2.3.4:27015 sid=5 secure=true",
                     "[keltrim] child: ticket 234 bytes", "[keltrim] child: terminate_game_connection 1.2.3.4:27015",
                     "[keltrim] child: parent closed the pipe, exiting"}));
    // Every flat function is used, first in this order (without "SteamAPI_").
    const std::string first_use =
        "InitFlat ManualDispatch_Init SteamUser_v023 ISteamUser_GetSteamID SteamUtils_v010 ISteamUtils_GetAppID "
        "GetHSteamPipe ManualDispatch_RunFrame ManualDispatch_GetNextCallback ManualDispatch_GetAPICallResult "
        "ManualDispatch_FreeLastCallback ISteamUser_InitiateGameConnection_DEPRECATED "
        "ISteamUser_TerminateGameConnection_DEPRECATED Shutdown";
    EXPECT_EQ(tmp.trace(),
              "init appid=10\ninitiate sid=5 ip=16909060 port=27015 secure=1 max=2048\n"
              "terminate ip=16909060 port=27015\nshutdown callbacks=5 results=3 violations=0\n"
              "first use: " +
                  first_use + "\n");
    EXPECT_TRUE(tmp.scratch_dirs("10").empty()) << "the orderly end removes the scratch directory";
}

TEST(Child, BadFramingCountsAsTheParentLeaving) {
    TempDir tmp;
    Keltrim k({"--child", "80"}, test_env(tmp));
    ASSERT_TRUE(k.read_frame());
    k.send("term 1.2.3.4:1");
    k.send_raw(Bytes{'X', 'T', 'R', 'M', 0, 0});  // stdin stays open
    EXPECT_EQ(k.wait(), 0);
    EXPECT_EQ(k.read_frame(), bytes("ok"));
    ASSERT_FALSE(k.lines().empty());
    EXPECT_EQ(k.lines().back(), "[keltrim] child: parent closed the pipe, exiting");
    EXPECT_TRUE(tmp.scratch_dirs("80").empty());
}

TEST(Child, InitFailureSendsOneErrFrameAndCleansUp) {
    const struct {
        std::map<std::string, std::string> env;
        std::string frame_prefix, fatal;
    } cases[] = {
        {{{"KELTRIM_FAKE_STEAM_INIT_RESULT", "3"}, {"KELTRIM_FAKE_STEAM_INIT_MESSAGE", "old"}},
         "err steam init failed: VersionMismatch(\"old\")",
         "steam api error, Steam client appears to be out of date"},
        {{{"KELTRIM_FAKE_STEAM", ""}},  // the stand-in's default: no Steam client
         "err steam init failed: NoSteamClient(\"No Steam client is running",
         "steam api error, We cannot connect to Steam, steam probably isn't running"},
        // A long message of control characters is shortened to fit in the frame.
        {{{"KELTRIM_FAKE_STEAM_INIT_RESULT", "1"}, {"KELTRIM_FAKE_STEAM_INIT_MESSAGE", std::string(2000, '\x01')}},
         "err steam init failed: Generic(\"\\u{1}\\u{1}",
         "steam api error, Some other failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_prefix);
        TempDir tmp;
        Keltrim k({"--child", "10"}, test_env(tmp, c.env));
        EXPECT_EQ(k.wait(), 1);
        auto first = k.read_frame();
        ASSERT_TRUE(first);
        EXPECT_TRUE(std::string(first->begin(), first->end()).starts_with(c.frame_prefix))
            << std::string(first->begin(), first->end());
        EXPECT_TRUE(std::string(first->begin(), first->end()).ends_with("\")"));
        EXPECT_FALSE(k.read_frame(0ms)) << "one frame only";
        ASSERT_FALSE(k.lines().empty());
        EXPECT_EQ(k.lines().back(), "[keltrim] fatal: " + c.fatal);
        EXPECT_TRUE(tmp.scratch_dirs("10").empty());
    }
}

TEST(Child, ScratchDirectoryFailure) {
    TempDir tmp;
    Keltrim k({"--child", "10"}, test_env(tmp, {{"TMPDIR", (tmp.path() / "missing").string()}}));
    EXPECT_EQ(k.wait(), 1);
    EXPECT_TRUE(k.unread_stdout().empty());
    EXPECT_EQ(k.lines(), Lines{"[keltrim] fatal: io error, No such file or directory (os error 2)"});
}

}  // namespace
}  // namespace keltrim_test
