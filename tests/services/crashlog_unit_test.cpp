// The crash log's pieces in process: log tails, device text, the crash
// directory, report files, backtrace rendering and filtering, status lines.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "services/crashlog.h"
#include "support/app_fixture.h"
#include "support/process.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;

std::string lines(int from, int to) {  // "n from\n...\nn to-1" without the final break
    std::string s;
    for (int i = from; i < to; ++i) s += (i > from ? "\n" : "") + std::string("n") + std::to_string(i);
    return s;
}

TEST(LogTail, Table) {
    testing::TempDir dir;
    std::string long_no_breaks(70000, 'a');
    std::string tail_of_long = std::string(70000 - (70106 - 65536), 'a') + "\n" + std::string(100, 'b') + "\nend";
    std::string split_char = std::string(65534, 'x');  // "é" cut in half by the 65536-byte start
    struct Case {
        std::string name, content, expected;
    } cases[] = {
        {"ten_lines", lines(0, 10) + "\n", lines(0, 10)},
        {"hundred_thousand_short_lines", lines(0, 100000) + "\n", lines(100000 - 150, 100000)},
        {"over_64k_few_breaks_starts_mid_line", long_no_breaks + "\n" + std::string(100, 'b') + "\nend\n",
         tail_of_long},
        {"crlf_breaks_and_inner_cr", "one\r\ntwo\r\nx\ry\r\n", "one\ntwo\nx\ry"},
        {"no_final_break", "a\nb", "a\nb"},
        {"blank_lines_kept", "a\n\n\nb\n", "a\n\n\nb"},
        {"invalid_utf8_replaced", "ok\xff\xfe \xe2\x82\n\xc3\xa9\n",
         "ok\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\n\xc3\xa9"},
        {"cut_multibyte_at_start", "\xc3\xa9" + split_char + "\n", "\xef\xbf\xbd" + split_char},
        {"empty_file", "", ""},
        {"only_a_break", "\n", ""},
    };
    for (const auto& c : cases) {
        fs::path p = dir.path() / c.name;
        testing::write_file(p, c.content);
        std::string got = crashlog::log_tail(p);
        EXPECT_EQ(got.size(), c.expected.size()) << c.name;
        EXPECT_TRUE(got == c.expected) << c.name;
    }
    EXPECT_EQ(crashlog::log_tail(std::nullopt), "");
    EXPECT_EQ(crashlog::log_tail(dir.path() / "missing.log"), "");
}

TEST(Device, FromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, "linux x86_64"},         {"", "linux x86_64"},        {"Steam Deck", "linux x86_64; Steam Deck"},
        {" padded ", "linux x86_64;  padded "}, {"bad\xff", "linux x86_64"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env("VEXA_DEVICE", c.value);
        EXPECT_EQ(crashlog::device(), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(CrashDir, EnvironmentRules) {
    using O = std::optional<std::string>;
    struct Case {
        O crash, xdg, home;
        std::optional<fs::path> dir, log;
    } cases[] = {
        {"/r/crash", "/x", "/h", fs::path("/r/crash"), fs::path("/r/logs/quarnel.log")},
        {"", "/x", "/h", fs::path("/x/net.quarnel.client/crash-reports"),
         fs::path("/x/net.quarnel.client/logs/quarnel.log")},
        {std::nullopt, "", "/h", fs::path("/h/.local/share/net.quarnel.client/crash-reports"),
         fs::path("/h/.local/share/net.quarnel.client/logs/quarnel.log")},
        {std::nullopt, "rel", std::nullopt, fs::path("rel/net.quarnel.client/crash-reports"),
         fs::path("rel/net.quarnel.client/logs/quarnel.log")},
        {std::nullopt, std::nullopt, "", fs::path(".local/share/net.quarnel.client/crash-reports"),
         fs::path(".local/share/net.quarnel.client/logs/quarnel.log")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv crash("VEXA_CRASH_DIR", c.crash), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        auto dir = crashlog::crash_dir();
        EXPECT_EQ(dir, c.dir) << c.crash.value_or("-") << " " << c.xdg.value_or("-") << " " << c.home.value_or("-");
        if (dir) {
            EXPECT_EQ(crashlog::log_path_for(*dir), c.log);
        }
    }
    EXPECT_EQ(crashlog::log_path_for("/"), std::nullopt);
    EXPECT_EQ(crashlog::log_path_for("reports"), fs::path("logs/quarnel.log"));
    EXPECT_EQ(crashlog::log_path_for("/a/b/"), fs::path("/a/logs/quarnel.log"));
}

// The report tests share one crash context, set up once for this program.
class ReportEnv : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<testing::TempDir>("crashlog-unit");
        // Restored at once: the context keeps what it read.
        testing::ScopedEnv crash("VEXA_CRASH_DIR", (dir_->path() / "reports").string());
        testing::ScopedEnv device("VEXA_DEVICE", "unit box");
        crashlog::init("9.8.7+6");
    }
    static fs::path reports() { return dir_->path() / "reports"; }

private:
    static inline std::unique_ptr<testing::TempDir> dir_;
};
const auto* const kReportEnv = ::testing::AddGlobalTestEnvironment(new ReportEnv);

void clear(const fs::path& dir) {
    for (const auto& p : testing::sorted_entries(dir)) fs::remove_all(p);
}

TEST(Report, ContextFromTheSetUp) {
    const crashlog::Ctx* ctx = crashlog::CTX.load();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->dir, ReportEnv::reports());
    EXPECT_EQ(ctx->version, "9.8.7+6");
    EXPECT_EQ(ctx->log_path, ReportEnv::reports().parent_path() / "logs" / "quarnel.log");
    EXPECT_TRUE(fs::is_directory(ctx->dir));
}

TEST(Report, CompactSortedJsonWrittenThroughATemporaryName) {
    fs::path dir = ReportEnv::reports();
    clear(dir);
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);

    std::string message = "panicked at a.cpp:1:2: \"quoted\" \\ back\nslash";
    std::string stack = "   3: f()+0x1 [bin+0x10]\n   4: g()+0x2 [bin+0x20]";
    std::string full = "Quarnel 9.8.7+6 (linux)\ttab \x01 ctrl \x7f del \xc3\xa9 / end";
    auto before = crashlog::now_ms();
    crashlog::write_report("panic", "native_panic", message, stack, full);
    auto after = crashlog::now_ms();

    auto files = testing::sorted_entries(dir);
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    std::string name = files[0].filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((\d+)-panic\.json)"))) << name;
    auto ms = static_cast<unsigned __int128>(std::stoull(m[1]));
    EXPECT_TRUE(ms >= before && ms <= after);

    std::string raw = testing::read_file(files[0]);
    auto j = nlohmann::json::parse(raw);
    EXPECT_EQ(j.dump(), raw);  // compact, keys ascending, the same escapes
    EXPECT_EQ(j, (nlohmann::json{{"build_hash", "linux 9.8.7+6"},
                                 {"full_dump", full},
                                 {"kind", "native_panic"},
                                 {"message", message},
                                 {"stack", stack},
                                 {"url", "app://linux"},
                                 {"user_agent", "Quarnel/9.8.7+6 (linux x86_64; unit box)"}}));

    // Created under the temporary name, then renamed; never created as .json.
    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            events.emplace_back(e->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), e->len ? e->name : "");
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(in);
    std::vector<std::pair<uint32_t, std::string>> expected = {
        {IN_CREATE, name + ".tmp"}, {IN_MOVED_FROM, name + ".tmp"}, {IN_MOVED_TO, name}};
    EXPECT_EQ(events, expected);
}

TEST(Report, InvalidUtf8StillGivesValidJson) {
    fs::path dir = ReportEnv::reports();
    clear(dir);
    crashlog::write_report("exit", "native_exit", "bad \xff\xc3 text", "", "cut \xe2\x82");
    auto files = testing::sorted_entries(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("-exit.json"));
    auto j = nlohmann::json::parse(testing::read_file(files[0]));
    EXPECT_EQ(j["message"], "bad \xef\xbf\xbd\xef\xbf\xbd text");
    EXPECT_EQ(j["full_dump"], "cut \xef\xbf\xbd");
    EXPECT_EQ(j["kind"], "native_exit");
    EXPECT_EQ(j["stack"], "");
}

// A report that cannot be written in full (the disk is full: here a file
// size limit makes the writes fail) leaves no cut file behind, neither the
// temporary one nor the report, and says so in the log.
TEST(Report, AFailedWriteLeavesNothingAndIsLogged) {
    fs::path dir = ReportEnv::reports();
    clear(dir);
    testing::LogCapture log;
    std::string full(256 * 1024, 'x');
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    crashlog::write_report("exit", "native_exit", "message", "", full);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(testing::sorted_entries(dir).empty());
    EXPECT_NE(log.text().find("[quarnel_lib::crashlog][WARN] the exit report could not be written in " + dir.string() +
                              ": File too large\n"),
              std::string::npos)
        << log.text();

    // The next report goes through.
    crashlog::write_report("exit", "native_exit", "message", "", "small");
    EXPECT_EQ(testing::sorted_entries(dir).size(), 1u);
}

TEST(BacktraceFilter, Table) {
    struct Case {
        std::string name, in, out;
    } cases[] = {
        {"leading_machinery_dropped",
         "   0: quarnel::fatal::capture_backtrace(void**, int, void const*)+0x1 [q+0x1]\n"
         "   1: quarnel::crashlog::detail::on_fatal(quarnel::fatal::Failure const&)+0x2 [q+0x2]\n"
         "   2: quarnel::fatal::fail(std::basic_string_view<char>, std::source_location)+0x3 [q+0x3]\n"
         "   3: game::launch()+0x4 [q+0x4]\n"
         "      at src/game.cpp:10\n"
         "   4: main+0x5 [q+0x5]",
         "   3: game::launch()+0x4 [q+0x4]\n      at src/game.cpp:10\n   4: main+0x5 [q+0x5]"},
        {"continuation_lines_of_a_dropped_frame_go_with_it",
         "  0: crashlog::x\n     crashlog detail\n  1: user\n     more", "  1: user\n     more"},
        {"runtime_terminate_and_unwinder_frames",
         "   0: __cxxabiv1::__terminate(void (*)())\n   1: std::terminate()\n   2: __cxa_throw\n"
         "   3: _Unwind_RaiseException\n   4: worker()",
         "   4: worker()"},
        {"unnamed_frames_of_the_runtime_libraries",
         "   0: quarnel::fatal::detail::on_terminate()+0x7a [q+0x1]\n"
         "   1: ??? [/lib/x86_64-linux-gnu/libstdc++.so.6+0xa8e1a]\n"
         "   2: std::terminate()+0x15 [/lib/x86_64-linux-gnu/libstdc++.so.6+0xa8e85]\n"
         "   3: ??? [/lib/x86_64-linux-gnu/libgcc_s.so.1+0x1234]\n"
         "   4: ??? [/usr/bin/quarnel+0x10]\n"
         "   5: ??? [/lib/x86_64-linux-gnu/libstdc++.so.6+0xa8e1a]",
         "   4: ??? [/usr/bin/quarnel+0x10]\n   5: ??? [/lib/x86_64-linux-gnu/libstdc++.so.6+0xa8e1a]"},
        {"named_frames_of_the_runtime_libraries_are_kept",
         "   0: std::__cxx11::basic_string<char>::append(char const*)+0x1 [/lib/x86_64-linux-gnu/libstdc++.so.6+0x1]\n"
         "   1: user",
         "   0: std::__cxx11::basic_string<char>::append(char const*)+0x1 [/lib/x86_64-linux-gnu/libstdc++.so.6+0x1]\n"
         "   1: user"},
        {"later_machinery_is_kept", "   0: quarnel::fatal::raise\n   1: user\n   2: crashlog::again",
         "   1: user\n   2: crashlog::again"},
        {"all_machinery_keeps_everything", "   0: quarnel::fatal::raise\n   1: std::terminate()",
         "   0: quarnel::fatal::raise\n   1: std::terminate()"},
        {"marker_only_in_a_continuation_line_does_not_drop", "   0: user\n      called from crashlog::x",
         "   0: user\n      called from crashlog::x"},
        {"preamble_before_the_first_header_is_a_frame", "stack backtrace:\n   0: crashlog::x\n   1: user",
         "stack backtrace:\n   0: crashlog::x\n   1: user"},
        {"machinery_preamble_dropped_too", "crashlog:: capture\n   0: crashlog::x\n   1: user", "   1: user"},
        {"not_headers_stay_in_their_frame", "   0: crashlog::x\n 1a: crashlog\nabc: 1\n: 2\n   1: user", "   1: user"},
        {"crlf_and_final_break", "   0: crashlog::x\r\n   1: user\r\n", "   1: user"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(crashlog::filter_backtrace(c.in), c.out) << c.name;
}

TEST(Demangle, SimpleReader) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"_ZN7quarnel8crashlog6detail8on_fatalERKNS_5fatal7FailureE", "quarnel::crashlog::detail::on_fatal"},
        {"_ZN7quarnel5fatal4failESt17basic_string_viewIcSt11char_traitsIcEESt15source_location",
         "quarnel::fatal::fail"},
        {"_ZSt9terminatev", "std::terminate"},
        {"_ZN10__cxxabiv111__terminateEPFvvE", "__cxxabiv1::__terminate"},
        {"_ZNSt6thread11_State_implD0Ev", "std::thread::_State_impl::~_State_impl"},
        {"_ZN3foo3barC2Ev", "foo::bar::bar"},
        {"_ZNK3foo3getEv", "foo::get"},
        {"_ZN12_GLOBAL__N_14workEv", "(anonymous namespace)::work"},
        {"_ZN3foo3barIiE3bazEv", "foo::bar<...>"},
        {"_Z15probe_segv_herev", "probe_segv_here"},
        {"_ZL6statici", "static"},
        {"_Z3fooB5cxx11v", "foo"},
        {"_ZN3foo3barB5cxx11Ev", "foo::bar"},
        {"abort", "abort"},
        {"_Z", "_Z"},
        {"_Z99short", "_Z99short"},
        {"_ZNS_3fooEv", "_ZNS_3fooEv"},
    };
    for (const auto& c : cases) {
        char out[256];
        std::size_t n = fatal::demangle_simple(c.in, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
    }
    char small[8];
    EXPECT_EQ(std::string(small, fatal::demangle_simple("_ZN7quarnel5fatal4failEv", small, sizeof small)), "quarnel:");
}

}  // namespace
}  // namespace quarnel

namespace crashlog_probe_ns {
__attribute__((noinline)) std::string render_here(bool full) {
    void* frames[32];
    int n = quarnel::fatal::capture_backtrace(frames, 32, nullptr);
    char buf[16384];
    std::size_t len = quarnel::fatal::render_backtrace(frames, n, false, full, buf, sizeof buf);
    std::string out(buf, len);
    asm volatile("" ::: "memory");  // no tail call: this frame stays
    return out;
}
}  // namespace crashlog_probe_ns

namespace quarnel {
namespace {

TEST(BacktraceRender, NamesFramesAndTheFilterStartsAtTheCaller) {
    for (bool full : {true, false}) {
        std::string text = crashlog_probe_ns::render_here(full);
        std::string first = text.substr(0, text.find('\n'));
        EXPECT_TRUE(std::regex_search(
            first, std::regex(R"(^   0: quarnel::fatal::capture_backtrace.*\+0x[0-9a-f]+ \[.+\+0x[0-9a-f]+\]$)")))
            << text;
        std::string kept = crashlog::filter_backtrace(text);
        std::string kept_first = kept.substr(0, kept.find('\n'));
        EXPECT_NE(kept_first.find("crashlog_probe_ns::render_here"), std::string::npos) << text;
        EXPECT_EQ(kept_first.find("(bool)") != std::string::npos, full) << text;
        EXPECT_TRUE(kept_first.starts_with("   1: ")) << kept;
    }
}

}  // namespace
}  // namespace quarnel
