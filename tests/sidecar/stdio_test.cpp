// keltrim --stdio with the stand-in: the session's requests, the ticket
// state machine, the child's lifecycle, and the exact log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include "harness.h"

namespace keltrim_test {
namespace {

using Lines = std::vector<std::string>;
using quarnel::testing::read_file;

Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Lines L(std::initializer_list<std::string> texts) {
    Lines out;
    for (const auto& t : texts) out.push_back("[keltrim] " + t);
    return out;
}

const Lines kStart = L({"starting in stdio mode", "session open on stdio"});

TEST(Stdio, ConnectAsFirstRequestOnlyLogsTheWordAndTheError) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_connect 1.2.3.4:27015 90 1 5")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines,
              cat({kStart, L({"<- sb_connect", "command error: session not active", "peer closed the connection"})}));
    EXPECT_TRUE(run.frames.empty());
    EXPECT_EQ(tmp.trace(), "");  // no child was started
}

TEST(Stdio, GamedirKeepsOrSwitchesTheChild) {
    TempDir tmp;
    StdioRun run =
        run_stdio(tmp, {frame("sb_gamedir CStrike"), frame("sb_gamedir cstrike"), frame("sb_gamedir czero")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines,
              cat({kStart, L({"<- sb_gamedir", "activating gamedir \"CStrike\" (appid 10)"}), child_start_lines(10),
                   L({"<- sb_gamedir", "gamedir \"cstrike\" already active (appid 10)"}),
                   L({"<- sb_gamedir", "switching appid 10 -> 80", "child for appid 10 reaped",
                      "activating gamedir \"czero\" (appid 80)"}),
                   child_start_lines(80), L({"peer closed the connection", "child for appid 80 reaped"})}));
    EXPECT_EQ(tmp.trace(), "init appid=10\ninit appid=80\n");
}

// Each child works in a private folder with its AppID file; keltrim kills a
// child it ends, so it removes that folder itself once it has reaped it.
TEST(Stdio, ReapedChildrenLeaveNoScratchFolders) {
    TempDir tmp;
    Keltrim k({"--stdio"}, test_env(tmp));
    auto all_scratch = [&] {
        std::vector<std::filesystem::path> dirs;
        for (const auto& p : quarnel::testing::sorted_entries(tmp.path()))
            if (p.filename().string().starts_with("keltrim-")) dirs.push_back(p);
        return dirs;
    };
    size_t readies = 0;
    for (const auto& [dir, appid] :
         {std::pair{"cstrike", "10"}, std::pair{"czero", "80"}, std::pair{"dod", "30"}, std::pair{"cstrike", "10"}}) {
        SCOPED_TRACE(dir);
        k.send(std::string("sb_gamedir ") + dir);
        ++readies;
        // Once Steam starts in the new child, the old one is reaped.
        ASSERT_TRUE(quarnel::testing::wait_until(
            [&] { return quarnel::testing::count(read_file(tmp.path() / "trace"), "init appid=") >= readies; }));
        auto dirs = all_scratch();
        ASSERT_EQ(dirs.size(), 1u) << "only the running child's folder";
        EXPECT_TRUE(dirs[0].filename().string().starts_with(std::string("keltrim-") + appid + "-"));
        EXPECT_EQ(read_file(dirs[0] / "steam_appid.txt"), appid);
        struct stat st {};
        ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    k.close_stdin();
    EXPECT_EQ(k.wait(), 0);
    EXPECT_TRUE(all_scratch().empty()) << "three switches and the end leave nothing behind";
}

TEST(Stdio, UnknownGamedirLeavesChildAndTicketAsTheyWere) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), frame("sb_connect 1.2.3.4:27015 90 1 7"),
                                   frame("sb_gamedir hl2"), frame("sb_disconnect 1.2.3.4:27015 7")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines,
              cat({kStart, L({"<- sb_gamedir", "activating gamedir \"cstrike\" (appid 10)"}), child_start_lines(10),
                   L({"<- sb_connect", "child: initiate_game_connection 1.2.3.4:27015 sid=90 secure=true",
                      "child: ticket 234 bytes", "-> ticket 234 bytes for challenge 7", "<- sb_gamedir",
                      "command error: no Steam AppID known for this gamedir", "<- sb_disconnect",
                      "child: terminate_game_connection 1.2.3.4:27015", "peer closed the connection",
                      "child for appid 10 reaped"})}));
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0], connect_reply(7, 27015));
}

TEST(Stdio, ConnectReplyCarriesTheTicket) {
    const struct {
        const char* len;
        uint32_t n;
    } cases[] = {{"234", 234}, {"1", 1}, {"4000", 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        TempDir tmp;
        StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), frame("sb_connect 10.1.2.3:27016 90 1 -123456")},
                                 {{"KELTRIM_FAKE_STEAM_TICKET_LEN", c.len}});
        ASSERT_EQ(run.frames.size(), 1u);
        EXPECT_EQ(run.frames[0].size(), 27u + c.n);
        EXPECT_EQ(run.frames[0], connect_reply(-123456, 27016, c.n));
        EXPECT_EQ(tmp.trace(),
                  "init appid=10\ninitiate sid=90 ip=167838211 port=27016 secure=1 max=2048\n"
                  "terminate ip=167838211 port=27016\n");
    }
}

TEST(Stdio, NoticesSteamPrintsDoNotCorruptTheFrames) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), frame("sb_connect 10.1.2.3:27016 90 1 5")},
                             {{"KELTRIM_FAKE_STEAM_CHATTY", "1"}});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0], connect_reply(5, 27016));
}

TEST(Stdio, SecureFlagReachesTheChildInDecimalForm) {
    const std::pair<const char*, const char*> cases[] = {{"+1", "true"},  {"1", "true"},   {"-1", "true"},
                                                         {"-0", "false"}, {"00", "false"}, {"+0", "false"}};
    TempDir tmp;
    std::vector<Bytes> input = {frame("sb_gamedir cstrike")};
    for (const auto& [token, _] : cases)
        input.push_back(frame(std::string("sb_connect 1.2.3.4:27015 5 ") + token + " 1"));
    StdioRun run = run_stdio(tmp, input);
    Lines seen;
    for (const auto& line : run.lines) {
        if (line.find("initiate_game_connection") != std::string::npos) seen.push_back(line);
    }
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], std::string("[keltrim] child: initiate_game_connection 1.2.3.4:27015 sid=5 secure=") +
                               cases[i].second)
            << cases[i].first;
    }
}

// Each bad request gets exactly its two lines (or one, for a payload that is
// not text) and no frame, and the session goes on.
TEST(Stdio, RequestErrors) {
    const std::pair<std::string, Lines> cases[] = {
        {"sb_connect 1.2.3.4:27015 1 1 abc", L({"<- sb_connect", "command error: failed to parse \"challenge\""})},
        {"sb_connect 1.2.3.4:27015 1 1", L({"<- sb_connect", "command error: invalid args, missing \"challenge\""})},
        {"sb_connect 1.2.3.4:27015 1 x 1", L({"<- sb_connect", "command error: failed to parse \"secure\""})},
        {"sb_connect 1.2.3.4:27015 1 2147483648 1", L({"<- sb_connect", "command error: failed to parse \"secure\""})},
        {"sb_connect 1.2.3.4:27015", L({"<- sb_connect", "command error: invalid args, missing \"steam id\""})},
        {"sb_connect 1.2.3.4 1 1 1", L({"<- sb_connect", "command error: failed to parse \"ip addr\""})},
        {"sb_connect", L({"<- sb_connect", "command error: invalid args, missing \"ip addr\""})},
        {"sb_gamedir", L({"<- sb_gamedir", "command error: invalid args, missing \"gamedir\""})},
        {"sb_gamedir hl2", L({"<- sb_gamedir", "command error: no Steam AppID known for this gamedir"})},
        {"sb_disconnect 1.2.3.4:27015 1", L({"<- sb_disconnect", "command error: no ticket requested"})},
        {"sb_nope", L({"<- sb_nope", "command error: unknown command"})},
        {"SB_TERMINATE", L({"<- SB_TERMINATE", "command error: unknown command"})},
        {" sb_terminate", L({"<- ", "command error: unknown command"})},
        {"", L({"<- ", "command error: unknown command"})},
        {"sb_terminate\xff", L({"command error: invalid string, invalid utf-8 sequence of 1 bytes from index 12"})},
    };
    for (const auto& [request, want] : cases) {
        SCOPED_TRACE(request.substr(0, 60));
        TempDir tmp;
        StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), frame(request)});
        const Lines head =
            cat({kStart, L({"<- sb_gamedir", "activating gamedir \"cstrike\" (appid 10)"}), child_start_lines(10)});
        EXPECT_EQ(run.lines, cat({head, want, L({"peer closed the connection", "child for appid 10 reaped"})}));
        EXPECT_TRUE(run.frames.empty());
        EXPECT_EQ(run.status, 0);
    }
}

TEST(Stdio, RefusedTicketLogsTheChildReply) {
    TempDir tmp;
    StdioRun run = run_stdio(
        tmp,
        {frame("sb_gamedir cstrike"), frame("sb_connect 1.2.3.4:27015 1 0 3"), frame("sb_disconnect 1.2.3.4:27015 3")},
        {{"KELTRIM_FAKE_STEAM_REFUSE", "1"}});
    EXPECT_EQ(run.lines,
              cat({kStart, L({"<- sb_gamedir", "activating gamedir \"cstrike\" (appid 10)"}), child_start_lines(10),
                   L({"<- sb_connect", "child: initiate_game_connection 1.2.3.4:27015 sid=1 secure=false",
                      "err steam refused to issue an auth ticket", "command error: steam refused to issue auth ticket",
                      "<- sb_disconnect", "command error: no ticket requested", "peer closed the connection",
                      "child for appid 10 reaped"})}));
    EXPECT_TRUE(run.frames.empty());
}

TEST(Stdio, DisconnectRules) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), frame("sb_connect 1.2.3.4:27015 1 1 9"),
                                   frame("sb_disconnect 5.6.7.8:1000 8"), frame("sb_disconnect 5.6.7.8:1000 9"),
                                   frame("sb_disconnect 5.6.7.8:1000 9")});
    EXPECT_EQ(
        run.lines,
        cat({kStart, L({"<- sb_gamedir", "activating gamedir \"cstrike\" (appid 10)"}), child_start_lines(10),
             L({"<- sb_connect", "child: initiate_game_connection 1.2.3.4:27015 sid=1 secure=true",
                "child: ticket 234 bytes", "-> ticket 234 bytes for challenge 9", "<- sb_disconnect",
                "command error: challenge mismatch",
                // the server of the request is released, not the outstanding one
                "<- sb_disconnect", "child: terminate_game_connection 5.6.7.8:1000", "<- sb_disconnect",
                "command error: no ticket requested", "peer closed the connection", "child for appid 10 reaped"})}));
    EXPECT_EQ(tmp.trace(),
              "init appid=10\ninitiate sid=1 ip=16909060 port=27015 secure=1 max=2048\n"
              "terminate ip=84281096 port=1000\n");
}

TEST(Stdio, NewGamedirForgetsTheOutstandingTicket) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), frame("sb_connect 1.2.3.4:27015 1 1 9"),
                                   frame("sb_gamedir cstrike"), frame("sb_disconnect 1.2.3.4:27015 9")});
    const Lines tail = last(run.lines, 6);
    EXPECT_EQ(tail,
              L({"<- sb_gamedir", "gamedir \"cstrike\" already active (appid 10)", "<- sb_disconnect",
                 "command error: no ticket requested", "peer closed the connection", "child for appid 10 reaped"}));
    EXPECT_EQ(tmp.trace().find("terminate"), std::string::npos);
}

TEST(Stdio, EndOfInputReleasesTheOutstandingTicket) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), frame("sb_connect 1.2.3.4:27015 1 1 9"),
                                   frame("sb_connect 9.9.9.9:27016 1 1 10")});
    EXPECT_EQ(run.status, 0);
    const Lines tail = last(run.lines, 4);
    EXPECT_EQ(tail, L({"peer closed the connection", "cleaning up dangling ticket for 9.9.9.9:27016",
                       "child: terminate_game_connection 9.9.9.9:27016", "child for appid 10 reaped"}));
    EXPECT_EQ(run.frames.size(), 2u);
}

TEST(Stdio, TerminateEndsTheProgramWithoutEndOfInput) {
    TempDir tmp;
    Keltrim k({"--stdio"}, test_env(tmp));
    k.send("sb_gamedir cstrike");
    k.send("sb_connect 1.2.3.4:27015 1 1 9");
    ASSERT_TRUE(k.read_frame());
    k.send("sb_terminate");
    EXPECT_EQ(k.wait(), 0);  // standard input is still open
    const Lines lines = k.lines(tmp.path());
    const Lines tail = last(lines, 4);
    EXPECT_EQ(tail, L({"<- sb_terminate", "cleaning up dangling ticket for 1.2.3.4:27015",
                       "child: terminate_game_connection 1.2.3.4:27015", "child for appid 10 reaped"}));
}

TEST(Stdio, BadFramingIsFatalAndEndsTheChild) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike"), Bytes{'K', 'T', 'R', 'X', 1, 0, 'x'}});
    EXPECT_EQ(run.status, 1);
    const Lines tail = last(run.lines, 2);
    EXPECT_EQ(tail, L({"child for appid 10 reaped", "fatal: invalid frame magic"}));
}

TEST(Stdio, ChildFailingToInitialise) {
    const struct {
        const char* result;
        const char* kind;
        const char* text;
    } cases[] = {
        {"1", "Generic", "Some other failure"},
        {"2", "NoSteamClient", "We cannot connect to Steam, steam probably isn't running"},
        {"3", "VersionMismatch", "Steam client appears to be out of date"},
        {"7", "NoSteamClient", "We cannot connect to Steam, steam probably isn't running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        TempDir tmp;
        StdioRun run = run_stdio(
            tmp, {frame("sb_gamedir cstrike"), frame("sb_connect 1.2.3.4:27015 1 1 9")},
            {{"KELTRIM_FAKE_STEAM_INIT_RESULT", c.result}, {"KELTRIM_FAKE_STEAM_INIT_MESSAGE", "bad \"x\" \\ y\n"}});
        // The child's own fatal line races with its being killed: drop it.
        const std::string child_fatal = std::string("[keltrim] fatal: steam api error, ") + c.text;
        Lines lines;
        for (const auto& l : run.lines) {
            if (l != child_fatal) lines.push_back(l);
        }
        EXPECT_EQ(
            lines,
            cat({kStart, L({"<- sb_gamedir", "activating gamedir \"cstrike\" (appid 10)",
                            "child: appid 10, scratch $TMP/keltrim-10-XXXXXXXX",
                            std::string("child for appid 10 failed: err steam init failed: ") + c.kind +
                                "(\"bad \\\"x\\\" \\\\ y\\n\")",
                            "child for appid 10 reaped", "command error: steam child failed to initialise",
                            // a failed start leaves the session inactive
                            "<- sb_connect", "command error: session not active", "peer closed the connection"})}));
        EXPECT_TRUE(run.frames.empty());
    }
}

TEST(Stdio, WithoutTestModeTheStandinReportsNoSteamClient) {
    TempDir tmp;
    StdioRun run =
        run_stdio(tmp, {frame("sb_gamedir cstrike"), frame("sb_gamedir czero"), frame("sb_connect 1.2.3.4:1 1 1 1")},
                  {{"KELTRIM_FAKE_STEAM", ""}});
    int failures = 0;
    for (const auto& l : run.lines) {
        if (l.starts_with("[keltrim] child for appid ") &&
            l.find(" failed: err steam init failed: NoSteamClient(\"") != std::string::npos) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 2);
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(run.lines.end()[-3], "[keltrim] <- sb_connect");
    EXPECT_EQ(run.lines.end()[-2], "[keltrim] command error: session not active");
    EXPECT_TRUE(run.frames.empty());
}

TEST(Stdio, ChildThatCannotStartItsScratchDirectory) {
    TempDir tmp;
    StdioRun run = run_stdio(tmp, {frame("sb_gamedir cstrike")}, {{"TMPDIR", (tmp.path() / "missing").string()}});
    EXPECT_EQ(run.lines,
              cat({kStart, L({"<- sb_gamedir", "activating gamedir \"cstrike\" (appid 10)",
                              "fatal: io error, No such file or directory (os error 2)", "child for appid 10 reaped",
                              "command error: steam child exited", "peer closed the connection"})}));
}

// A switch whose new child cannot start leaves the session active with no
// child: sb_connect then fails with "no steam child", and the outstanding
// ticket of the old child is forgotten without a release.
TEST(Stdio, FailedSwitchLeavesNoChild) {
    TempDir tmp;
    const auto scratch = tmp.path() / "scratch";
    std::filesystem::create_directory(scratch);
    Keltrim k({"--stdio"}, test_env(tmp, {{"TMPDIR", scratch.string()}}));
    k.send("sb_gamedir cstrike");
    k.send("sb_connect 1.2.3.4:27015 1 1 9");
    ASSERT_TRUE(k.read_frame());
    std::filesystem::remove_all(scratch);  // the next child cannot make its scratch directory
    k.send("sb_gamedir czero");
    k.send("sb_connect 1.2.3.4:27015 1 1 10");
    k.close_stdin();
    EXPECT_EQ(k.wait(), 0);
    const Lines lines = k.lines(tmp.path());
    ASSERT_GE(lines.size(), 10u);
    const Lines tail = last(lines, 10);
    EXPECT_EQ(tail,
              L({"<- sb_gamedir", "switching appid 10 -> 80", "child for appid 10 reaped",
                 "activating gamedir \"czero\" (appid 80)", "fatal: io error, No such file or directory (os error 2)",
                 "child for appid 80 reaped", "command error: steam child exited", "<- sb_connect",
                 "command error: no steam child", "peer closed the connection"}));
    EXPECT_EQ(tmp.trace().find("terminate"), std::string::npos);
}

// A child that died is noticed at the next request for its game and started
// again: by sb_connect, or by sb_gamedir for the same game.
TEST(Stdio, AChildThatDiedIsStartedAgainAtTheNextRequest) {
    const struct {
        const char* request;
        Lines lines;  // after the child's end, up to its successor's start lines
    } cases[] = {
        {"sb_connect 1.2.3.4:27015 1 1 9", L({"<- sb_connect", "child for appid 10 is gone",
                                              "child for appid 10 reaped", "restarting the child for appid 10"})},
        {"sb_gamedir CSTRIKE", L({"<- sb_gamedir", "child for appid 10 is gone", "child for appid 10 reaped",
                                  "activating gamedir \"CSTRIKE\" (appid 10)"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        TempDir tmp;
        Keltrim k({"--stdio"}, test_env(tmp));
        k.send("sb_gamedir cstrike");
        ASSERT_TRUE(k.wait_for_line("child for appid 10 ready"));
        auto kids = children_of(k.pid());
        ASSERT_EQ(kids.size(), 1u);
        kill(kids[0], SIGKILL);
        ASSERT_TRUE(quarnel::testing::wait_dead(kids[0]));
        k.send(c.request);
        k.send("sb_connect 1.2.3.4:27016 1 1 10");
        auto frame = k.read_frame(20s);
        ASSERT_TRUE(frame);
        k.close_stdin();
        EXPECT_EQ(k.wait(), 0);
        const Lines lines = k.lines(tmp.path());
        const Lines head = cat({kStart, L({"<- sb_gamedir", "activating gamedir \"cstrike\" (appid 10)"}),
                                child_start_lines(10), c.lines, child_start_lines(10)});
        ASSERT_GE(lines.size(), head.size());
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + long(head.size())), head);
        EXPECT_EQ(*frame, std::string_view(c.request).starts_with("sb_connect") ? connect_reply(9, 27015)
                                                                                : connect_reply(10, 27016));
        EXPECT_TRUE(tmp.scratch_dirs("10").empty()) << "the killed child's folder went with it";
    }
}

// A child killed while it mints a ticket fails that request; the next one for
// its game starts it again.
TEST(Stdio, AChildKilledWhileItMintsIsStartedAgain) {
    TempDir tmp;
    Keltrim k({"--stdio"}, test_env(tmp, {{"KELTRIM_FAKE_STEAM_TICKET_DELAY_MS", "3000"},
                                          {"KELTRIM_FAKE_STEAM_SLOW_PORT", "1111"}}));
    k.send("sb_gamedir cstrike");
    k.send("sb_connect 1.2.3.4:1111 1 1 7");
    ASSERT_TRUE(quarnel::testing::wait_until(
        [&] { return read_file(tmp.path() / "trace").find("port=1111") != std::string::npos; }));
    auto kids = children_of(k.pid());
    ASSERT_EQ(kids.size(), 1u);
    kill(kids[0], SIGKILL);
    ASSERT_TRUE(k.wait_for_line("command error: steam child exited"));
    k.send("sb_gamedir cstrike");
    k.send("sb_connect 1.2.3.4:2222 1 1 8");
    auto frame = k.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, connect_reply(8, 2222));
    k.close_stdin();
    EXPECT_EQ(k.wait(), 0);
    const Lines lines = k.lines(tmp.path());
    const auto failed = std::find(lines.begin(), lines.end(), "[keltrim] command error: steam child exited");
    ASSERT_NE(failed, lines.end());
    EXPECT_EQ(Lines(failed, std::min(lines.end(), failed + 12)),
              cat({L({"command error: steam child exited", "<- sb_gamedir", "child for appid 10 is gone",
                      "child for appid 10 reaped", "activating gamedir \"cstrike\" (appid 10)"}),
                   child_start_lines(10),
                   L({"<- sb_connect", "child: initiate_game_connection 1.2.3.4:2222 sid=1 secure=true",
                      "child: ticket 234 bytes", "-> ticket 234 bytes for challenge 8"})}));
}

// A descriptor that keltrim holds without close-on-exec (here one that this
// test leaves open for it, as a library of its own could) does not reach the
// child: it holds its standard three and its own frame output.
TEST(Stdio, TheChildHoldsOnlyItsOwnDescriptors) {
    TempDir tmp;
    const auto marker = tmp.path() / "keltrim-held-file";
    quarnel::testing::write_file(marker, "x");
    const int held = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC: keltrim gets it
    ASSERT_GE(held, 0);
    Keltrim k({"--stdio"}, test_env(tmp));
    ::close(held);
    auto holds_marker = [&](pid_t pid) {
        for (const auto& [fd, target] : quarnel::testing::open_descriptors(pid))
            if (target == marker.string()) return true;
        return false;
    };
    k.send("sb_gamedir cstrike");
    ASSERT_TRUE(k.wait_for_line("child for appid 10 ready"));
    ASSERT_TRUE(holds_marker(k.pid())) << "keltrim itself was given the file";
    auto kids = children_of(k.pid());
    ASSERT_EQ(kids.size(), 1u);
    std::vector<int> numbers;
    for (const auto& [fd, target] : quarnel::testing::open_descriptors(kids[0])) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(holds_marker(kids[0]));
    k.close_stdin();
    EXPECT_EQ(k.wait(), 0);
}

}  // namespace
}  // namespace keltrim_test
