// The update check in-process against a stand-in release server on
// loopback: the check's lines and splash statuses, the launch gate and its
// watchdog (with a short watchdog in place of 25 s), the download, the
// signature, the install into a scratch bundle folder and the restart
// request. The configuration names the stand-in directly; the client program
// itself has no way to take another endpoint.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/crashlog.h"
#include "services/selfupdate.h"
#include "services/updates.h"
#include "support/app_fixture.h"
#include "support/http_standin.h"
#include "support/needs.h"
#include "update_support.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpStandin;
using testing::TarEntry;

constexpr std::string_view kCurrent = "1.41.1+4";

// Public members: the tables' steps reach into the fixture.
class UpdateRun : public testing::AppTest {
public:
    void SetUp() override {
        AppTest::SetUp();
        with_loop();
        apps_ = tmp_.path() / "apps";
        root_ = apps_ / "quarnel";
        testing::make_tree(root_, testing::bundle_entries("echo old > \"$MARK\"\n", std::string(kCurrent)));
        key_ = testing::make_minisign_key(tmp_.path(), "release");
        updates::set_hooks({
            .set_status =
                [this](platform::App&, const std::string& text) {
                    std::lock_guard lock(mutex_);
                    statuses_.push_back(text);
                },
            .end_status = [this](platform::App&) { ++status_ends_; },
            .settle = [this](platform::App&) { return settled_.exchange(true); },
            .maybe_launch = [this](platform::App&) { ++launches_; },
            .restart =
                [this](platform::App&, const fs::path& program, platform::RestartFallback fallback) {
                    std::lock_guard lock(mutex_);
                    restart_ = program;
                    fallback_ = std::move(fallback);
                },
        });
    }

    updates::Config config(const HttpStandin& server) const {
        updates::Config c;
        c.updater.endpoints = {server.url("/latest.json")};
        c.updater.pubkey = key_.encoded;
        c.updater.current_version = std::string(kCurrent);
        c.updater.program = root_ / "bin" / "quarnel";
        c.updater.http.connect_timeout = 5s;
        c.updater.http.io_timeout = 5s;
        return c;
    }

    // A package of a bundle of the version whose client writes "new" to
    // $MARK, signed as that release (or with the trusted comment given).
    std::string package(const std::string& version, std::vector<TarEntry> extra = {}, bool gzip = true,
                        std::optional<std::string> comment = std::nullopt) {
        auto entries = testing::bundle_entries("echo new > \"$MARK\"\n", version);
        entries.insert(entries.end(), extra.begin(), extra.end());
        fs::path p = tmp_.path() / ("package-" + std::to_string(packages_++));
        testing::write_tar(p, entries, gzip);
        signature_ = testing::minisign_sign(key_, p, false, comment.value_or(testing::release_comment(version)));
        return testing::read_file(p);
    }
    std::size_t downloads(const HttpStandin& server) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == "/package.tar.gz";
        return n;
    }

    std::string manifest(const std::string& version, const HttpStandin& server) const {
        nlohmann::json m = {
            {"version", version},
            {"platforms", {{"linux-x86_64", {{"url", server.url("/package.tar.gz")}, {"signature", signature_}}}}}};
        return m.dump();
    }

    // Starts the check and runs the loop until it has settled `launches`
    // times or asked for the restart.
    bool check(const updates::Config& c, int launches = 1, std::chrono::milliseconds timeout = 30s) {
        updates::check_in_background(*app, c);
        return iterate_until([&] { return launches_.load() >= launches || restarted(); }, timeout);
    }

    std::optional<fs::path> restarted() {
        std::lock_guard lock(mutex_);
        return restart_;
    }
    std::vector<std::string> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // Mounts a small disk over the bundle's folder, in a mount namespace of
    // this test's own, and puts the bundle there again.
    std::expected<testing::SmallDisk, std::string> small_disk() {
        if (geteuid() != 0) return std::unexpected(std::string("a private mount namespace needs root here"));
        if (unshare(CLONE_NEWNS) != 0) return std::unexpected(std::string("unshare: ") + std::strerror(errno));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::unexpected(std::string("mount: ") + std::strerror(errno));
        auto disk = testing::SmallDisk::mount(apps_);
        if (disk) testing::make_tree(root_, testing::bundle_entries("echo old > \"$MARK\"\n", std::string(kCurrent)));
        return disk;
    }
    // Runs the bundle's client; what it wrote.
    std::string run_client() {
        fs::path mark = tmp_.path() / "mark";
        fs::remove(mark);
        testing::Process client({(root_ / "bin" / "quarnel").string()},
                                {{"MARK", mark.string()}, {"PATH", "/usr/bin:/bin"}}, tmp_.path(), "client");
        auto status = client.wait(10s);
        return status == 0 ? testing::read_file(mark) : "status " + std::to_string(status.value_or(-1));
    }
    // Waits until an install has begun to unpack beside the bundle.
    bool unpacking() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(apps_, ec))
            if (e.path().filename().string().starts_with(".quarnel.new-") && fs::exists(e.path() / "bin" / "quarnel"))
                return true;
        return false;
    }

    // What lies beside the bundle folder.
    std::vector<std::string> beside() const {
        std::vector<std::string> out;
        for (const auto& p : testing::sorted_entries(apps_)) out.push_back(p.filename().string());
        return out;
    }

    testing::TempDir tmp_{"update-run"};
    fs::path apps_, root_;
    testing::MinisignKey key_;
    std::string signature_;
    int packages_ = 0;

    std::mutex mutex_;
    std::vector<std::string> statuses_;
    std::optional<fs::path> restart_;
    platform::RestartFallback fallback_;
    std::atomic<bool> settled_{false};
    std::atomic<int> launches_{0};
    std::atomic<int> status_ends_{0};
};

// Serves the manifest and the package (with a Content-Length unless told).
HttpStandin::Handler release_server(const std::string* manifest, const std::string* package, bool length = true) {
    return [=](const HttpStandin::Request& r, HttpStandin::Conn& c) {
        if (r.target == "/latest.json") {
            c.write(testing::http_response(200, "OK", *manifest, {{"Content-Type", "application/json"}}));
        } else if (r.target == "/package.tar.gz") {
            if (length) {
                c.write(testing::http_response(200, "OK", *package));
            } else {
                c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
                c.write(*package);
            }
        } else {
            c.write(testing::http_response(404, "Not Found"));
        }
    };
}

std::string noise(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::mt19937 gen(seed);
    for (auto& ch : out) ch = static_cast<char>(gen());
    return out;
}

TEST_F(UpdateRun, UpToDateOpensTheGate) {
    std::string m, pkg = package("1.41.1+5");
    HttpStandin server(release_server(&m, &pkg));
    m = manifest("1.41.1+5", server);  // only the build metadata differs
    auto before = testing::listing(apps_);
    ASSERT_TRUE(check(config(server))) << log_text();
    EXPECT_EQ(statuses(), std::vector<std::string>{"Checking for updates\u2026"});
    EXPECT_EQ(status_ends_, 1);  // the splash does not show "Checking" again
    EXPECT_NE(log_text().find("[quarnel_lib::updates][INFO] client is up to date\n"), std::string::npos) << log_text();
    EXPECT_TRUE(settled_);
    EXPECT_EQ(launches_, 1);
    EXPECT_FALSE(restarted());
    EXPECT_EQ(testing::listing(apps_), before);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Accept"), "application/json");
}

TEST_F(UpdateRun, ANewerReleaseIsInstalledAndTheNewClientStarted) {
    // The running marker of the crash log goes once the package is whole.
    testing::ScopedEnv crash_dir("VEXA_CRASH_DIR", (tmp_.path() / "crash").string());
    crashlog::init(std::string(kCurrent));
    testing::write_file(tmp_.path() / "crash" / "running", "version 1.41.1+4 started 1 pid 1");

    std::string m, pkg = package("1.41.1-5");
    HttpStandin server(release_server(&m, &pkg));
    m = manifest("1.41.1-5", server);
    auto old_tree = testing::listing(root_);
    ASSERT_TRUE(check(config(server))) << log_text();

    auto program = restarted();
    ASSERT_TRUE(program) << log_text();
    EXPECT_EQ(*program, fs::canonical(root_) / "bin" / "quarnel");
    auto lines = log_lines();
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), "[quarnel_lib::updates][" + line) - lines.begin();
    };
    EXPECT_LT(at("INFO] update available: 1.41.1+4 -> 1.41.1-5"), at("INFO] update downloaded; installing"));
    EXPECT_LT(at("INFO] update downloaded; installing"), at("INFO] update installed; restarting"));
    EXPECT_LT(at("INFO] update installed; restarting"), static_cast<long>(lines.size())) << log_text();
    EXPECT_EQ(statuses().front(), "Checking for updates\u2026");
    EXPECT_EQ(statuses().at(1), "Downloading update 1.41.1-5\u2026");
    EXPECT_EQ(statuses().back(), "Downloading update\u2026 100%");
    // Restarting: the gate and the splash's line stay as they are.
    EXPECT_EQ(launches_, 0);
    EXPECT_EQ(status_ends_, 0);
    EXPECT_FALSE(settled_);
    EXPECT_FALSE(fs::exists(tmp_.path() / "crash" / "running"));

    // The new tree in place, the old one kept beside it, nothing else left.
    EXPECT_EQ(testing::read_file(root_ / ".quarnel-bundle"), "1.41.1-5\n");
    EXPECT_EQ(testing::listing(apps_ / ".quarnel.previous"), old_tree);
    EXPECT_EQ(beside(), (std::vector<std::string>{".quarnel.previous", "quarnel"}));

    // The program the restart starts is the new client.
    fs::path mark = tmp_.path() / "mark";
    testing::Process client({program->string()}, {{"MARK", mark.string()}, {"PATH", "/usr/bin:/bin"}}, tmp_.path(),
                            "new-client");
    EXPECT_EQ(client.wait(10s), 0);
    EXPECT_EQ(testing::read_file(mark), "new\n");

    // Once the new version has started, the previous one goes.
    clear_log();
    launches_ = 0;
    restart_.reset();
    auto again = config(server);
    again.updater.current_version = "1.41.1-5";
    ASSERT_TRUE(check(again)) << log_text();
    EXPECT_NE(log_text().find("removed the previous version " + (fs::canonical(apps_) / ".quarnel.previous").string()),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("client is up to date"), std::string::npos);
    EXPECT_EQ(beside(), std::vector<std::string>{"quarnel"});
}

TEST_F(UpdateRun, WithoutAContentLengthTheStatusStaysAtDownloading) {
    std::string m, pkg = package("1.42.0");
    HttpStandin server(release_server(&m, &pkg, false));
    m = manifest("1.42.0", server);
    ASSERT_TRUE(check(config(server))) << log_text();
    ASSERT_TRUE(restarted()) << log_text();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Checking for updates\u2026", "Downloading update 1.42.0\u2026"}));
}

TEST_F(UpdateRun, ProgressInWholePercents) {
    // About 10 MB that do not compress, in a plain tarball.
    std::string noise(10'000'000, '\0');
    std::mt19937 gen(17);
    for (auto& ch : noise) ch = static_cast<char>(gen());
    std::string m, pkg = package("1.42.0", {{"share/noise.bin", TarEntry::File, noise}}, false);
    std::atomic<bool> seen_70{false};
    HttpStandin server([&](const HttpStandin::Request& r, HttpStandin::Conn& c) {
        if (r.target == "/latest.json") {
            c.write(testing::http_response(200, "OK", m));
            return;
        }
        std::size_t seven = pkg.size() / 10 * 7;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pkg.size()) + "\r\n\r\n");
        c.write(std::string_view(pkg).substr(0, seven));
        for (int i = 0; i < 1000 && !seen_70; ++i) c.pause(10ms);
        c.write(std::string_view(pkg).substr(seven));
    });
    m = manifest("1.42.0", server);
    updates::check_in_background(*app, config(server));
    ASSERT_TRUE(iterate_until(
        [&] {
            auto s = statuses();
            return !s.empty() && s.back() == "Downloading update\u2026 70%";
        },
        30s))
        << (statuses().empty() ? "" : statuses().back());
    // Held there while the rest has not come.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(statuses().back(), "Downloading update\u2026 70%");
    seen_70 = true;
    ASSERT_TRUE(iterate_until([&] { return restarted().has_value(); }, 30s)) << log_text();

    auto s = statuses();
    EXPECT_EQ(s.back(), "Downloading update\u2026 100%");
    std::regex whole("Downloading update\u2026 ([0-9]{1,3})%");
    int previous = -1;
    for (std::size_t i = 2; i < s.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(s[i], match, whole)) << s[i];
        int percent = std::stoi(match[1]);
        EXPECT_GT(percent, previous) << s[i];  // rising, each shown once
        previous = percent;
    }
}

TEST_F(UpdateRun, TheWatchdogOpensTheGateWhileTheManifestStalls) {
    HttpStandin server([](const HttpStandin::Request&, HttpStandin::Conn& c) { c.pause(2500ms); });
    auto c = config(server);
    c.watchdog = 1s;
    auto start = std::chrono::steady_clock::now();
    updates::check_in_background(*app, c);
    ASSERT_TRUE(iterate_until([&] { return launches_ >= 1; }, 10s));
    auto first = std::chrono::steady_clock::now() - start;
    EXPECT_GE(first, 900ms);
    EXPECT_LT(first, 2400ms);
    EXPECT_NE(log_text().find("[quarnel_lib::updates][WARN] update check exceeded 1s - starting anyway\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("update check skipped"), std::string::npos) << log_text();

    // The check goes on, fails later, and asks for a second, harmless launch.
    ASSERT_TRUE(iterate_until([&] { return launches_ >= 2; }, 15s)) << log_text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
    EXPECT_NE(log_text().find("[quarnel_lib::updates][WARN] update check skipped: the release manifest could not be "
                              "fetched: Connection terminated unexpectedly\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(testing::count(log_text(), "starting anyway"), 1u);
}

TEST_F(UpdateRun, AnUpdateFoundAfterTheWatchdogIsStillInstalled) {
    std::string m, pkg = package("1.42.0");
    auto serve = release_server(&m, &pkg);
    HttpStandin server([&](const HttpStandin::Request& r, HttpStandin::Conn& c) {
        if (r.target == "/latest.json") c.pause(2s);
        serve(r, c);
    });
    m = manifest("1.42.0", server);
    auto c = config(server);
    c.watchdog = 1s;
    ASSERT_TRUE(check(c));
    EXPECT_EQ(launches_, 1);  // the watchdog's
    ASSERT_TRUE(iterate_until([&] { return restarted().has_value(); }, 20s)) << log_text();
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(testing::read_file(root_ / ".quarnel-bundle"), "1.42.0\n");
}

TEST_F(UpdateRun, RefusedPackagesChangeNothing) {
    struct Case {
        std::string name;
        std::function<std::string(UpdateRun&)> make;  // the bytes served
        std::string error;
        bool fetched = true;  // refused only once it was whole
    } cases[] = {
        {"tampered",
         [](UpdateRun& t) {
             std::string p = t.package("1.42.0");
             p[p.size() / 2] ^= 0x20;
             return p;
         },
         "update check skipped: the package's signature is not valid: the signature does not match the file"},
        {"signed_by_another_key",
         [](UpdateRun& t) {
             std::string p = t.package("1.42.0");
             auto other = testing::make_minisign_key(t.tmp_.path(), "other");
             fs::path f = t.tmp_.path() / "other-package";
             testing::write_file(f, p);
             t.signature_ = testing::minisign_sign(other, f, false, testing::release_comment("1.42.0"));
             return p;
         },
         "update check skipped: the package's signature is not valid: signed with another key", false},
        {"writes_outside",
         [](UpdateRun& t) {
             return t.package("1.42.0", {{"../evil", TarEntry::File, "x"}});
         },
         "update check skipped: the package is refused: \"../evil\" leaves the folder"},
        {"links_outside",
         [](UpdateRun& t) {
             return t.package("1.42.0", {{"bin/etc", TarEntry::Link, "/etc"}});
         },
         "update check skipped: the package is refused: the link \"bin/etc\" points outside the folder"},
        {"no_sidecar",
         [](UpdateRun& t) {
             auto entries = testing::bundle_entries("echo new\n", "1.42.0");
             std::erase_if(entries, [](const TarEntry& e) { return e.path == "bin/keltrim"; });
             fs::path p = t.tmp_.path() / "no-sidecar";
             testing::write_tar(p, entries);
             t.signature_ = testing::minisign_sign(t.key_, p, false, testing::release_comment("1.42.0"));
             return testing::read_file(p);
         },
         "update check skipped: the package is refused: the package has no bin/keltrim"},
    };
    testing::ScopedEnv crash_dir("VEXA_CRASH_DIR", (tmp_.path() / "crash").string());
    crashlog::init(std::string(kCurrent));
    auto before = testing::listing(apps_);
    for (const auto& c : cases) {
        clear_log();
        launches_ = 0;
        settled_ = false;
        testing::write_file(tmp_.path() / "crash" / "running", "version 1.41.1+4 started 1 pid 1");
        std::string m, pkg = c.make(*this);
        HttpStandin server(release_server(&m, &pkg));
        m = manifest("1.42.0", server);
        ASSERT_TRUE(check(config(server))) << c.name << log_text();
        EXPECT_NE(log_text().find("[quarnel_lib::updates][WARN] " + c.error), std::string::npos)
            << c.name << ": " << log_text();
        EXPECT_EQ(launches_, 1) << c.name;
        EXPECT_FALSE(restarted()) << c.name;
        EXPECT_EQ(testing::listing(apps_), before) << c.name;
        EXPECT_FALSE(fs::exists(tmp_.path() / "evil")) << c.name;
        EXPECT_EQ(downloads(server), c.fetched ? 1u : 0u) << c.name;
        // Once the package was whole, the marker went before the checks.
        EXPECT_EQ(fs::exists(tmp_.path() / "crash" / "running"), !c.fetched) << c.name;
    }
}

// The release a package is comes from its signature: a package signed as
// another release than the manifest says (the running client's own, which
// would install again at every start; an older one, a roll-back) is refused
// before it is fetched, and one whose bundle says another version than its
// signature once it is unpacked. Nothing is installed, the gate opens.
TEST_F(UpdateRun, ThePackageIsTheReleaseItsSignatureNames) {
    struct Case {
        std::string name;
        std::string manifest_version;
        std::function<std::string(UpdateRun&)> make;  // the bytes served; sets the signature
        std::string error;
        bool fetched = false;
    } cases[] = {
        {"running_version_as_99", "99.0.0", [](UpdateRun& t) { return t.package(std::string(kCurrent)); },
         "the package is signed as release 1.41.1+4, not as the manifest's 99.0.0"},
        {"older_release_as_newer", "1.42.0", [](UpdateRun& t) { return t.package("1.40.0"); },
         "the package is signed as release 1.40.0, not as the manifest's 1.42.0"},
        {"comment_edited", "99.0.0",
         [](UpdateRun& t) {
             std::string p = t.package(std::string(kCurrent));
             auto at = t.signature_.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
             t.signature_.replace(at, t.signature_.find('\n', at) - at, testing::release_comment("99.0.0"));
             return p;
         },
         "the package's signature is not valid: the trusted comment does not match its signature"},
        {"comment_names_no_release", "1.42.0",
         [](UpdateRun& t) { return t.package("1.42.0", {}, true, std::string("test release")); },
         "the package's signature names no release (trusted comment \"test release\")"},
        {"signed_for_another_platform", "1.42.0",
         [](UpdateRun& t) { return t.package("1.42.0", {}, true, std::string("quarnel 1.42.0 windows-x86_64")); },
         "the package is signed for \"windows-x86_64\", not linux-x86_64"},
        {"bundle_says_the_running_version", "99.0.0",
         [](UpdateRun& t) { return t.package(std::string(kCurrent), {}, true, testing::release_comment("99.0.0")); },
         "the package is refused: the package's .quarnel-bundle says \"1.41.1+4\", not 99.0.0", true},
    };
    auto before = testing::listing(apps_);
    for (const auto& c : cases) {
        clear_log();
        launches_ = 0;
        std::string m, pkg = c.make(*this);
        HttpStandin server(release_server(&m, &pkg));
        m = manifest(c.manifest_version, server);
        ASSERT_TRUE(check(config(server))) << c.name;
        EXPECT_EQ(testing::count(log_text(), "[quarnel_lib::updates][WARN] update check skipped: " + c.error + "\n"),
                  1u)
            << c.name << ": " << log_text();
        EXPECT_EQ(launches_, 1) << c.name;
        EXPECT_FALSE(restarted()) << c.name;
        EXPECT_EQ(downloads(server), c.fetched ? 1u : 0u) << c.name;
        EXPECT_EQ(testing::listing(apps_), before) << c.name;
        EXPECT_EQ(beside(), std::vector<std::string>{"quarnel"}) << c.name;
    }

    // Asked for a release that is not newer, however it came, the updater
    // refuses it as well.
    std::string m, pkg = package(std::string(kCurrent));
    HttpStandin server(release_server(&m, &pkg));
    auto updater = selfupdate::Updater::build(config(server).updater, updates::is_newer);
    ASSERT_TRUE(updater) << updater.error();
    auto r = updater->download_and_install(
        {std::string(kCurrent), server.url("/package.tar.gz"), signature_},
        [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the signed release 1.41.1+4 is not newer than this client (1.41.1+4)");
    EXPECT_EQ(downloads(server), 0u);
}

// An endpoint that answers with a redirect that leads nowhere (304, or a
// 3xx without a Location) has failed: the next one is asked.
TEST_F(UpdateRun, AnEndpointAnsweringARedirectWithoutALocationIsPassedOver) {
    std::string m, pkg = package("1.41.1+5");
    auto serve = release_server(&m, &pkg);
    for (auto [status, reason] : {std::pair{304, "Not Modified"}, {302, "Found"}, {307, "Temporary Redirect"}}) {
        clear_log();
        launches_ = 0;
        HttpStandin server([&, status, reason](const HttpStandin::Request& r, HttpStandin::Conn& c) {
            if (r.target == "/first.json")
                c.write("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n\r\n");
            else
                serve(r, c);
        });
        m = manifest("1.41.1+5", server);
        auto c = config(server);
        c.updater.endpoints = {server.url("/first.json"), server.url("/latest.json")};
        ASSERT_TRUE(check(c)) << status;
        EXPECT_NE(log_text().find("[quarnel_lib::updates][INFO] client is up to date\n"), std::string::npos)
            << status << ": " << log_text();
        EXPECT_EQ(log_text().find("update check skipped"), std::string::npos) << status << ": " << log_text();
        ASSERT_EQ(server.requests().size(), 2u) << status;
        EXPECT_EQ(server.requests()[0].target, "/first.json");

        // Alone, it is the reason the check was skipped.
        clear_log();
        launches_ = 0;
        c.updater.endpoints = {server.url("/first.json")};
        ASSERT_TRUE(check(c)) << status;
        EXPECT_NE(log_text().find(fmt::format("[quarnel_lib::updates][WARN] update check skipped: the release "
                                              "manifest answered {} {}\n",
                                              status, reason)),
                  std::string::npos)
            << status << ": " << log_text();
    }
}

TEST_F(UpdateRun, FailuresBeforeTheDownloadSkipTheCheck) {
    struct Case {
        std::string name;
        std::function<void(UpdateRun&, std::string& manifest, const HttpStandin&)> prepare;
        std::string error;
        bool downloads = false;
    } cases[] = {
        {"manifest_404", [](UpdateRun&, std::string& m, const HttpStandin&) { m.clear(); },
         "update check skipped: the release manifest answered 404 Not Found"},
        {"other_platform",
         [](UpdateRun&, std::string& m, const HttpStandin&) {
             m = R"({"version":"1.42.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})";
         },
         "update check skipped: no update for this platform (linux-x86_64)"},
        {"version_no_semver", [](UpdateRun& t, std::string& m, const HttpStandin& s) { m = t.manifest("banana", s); },
         "update check skipped: the release version \"banana\" is no semantic version"},
        {"not_a_bundle",
         [](UpdateRun& t, std::string&, const HttpStandin&) { fs::remove(t.root_ / ".quarnel-bundle"); },
         "update check skipped: the client runs from "},
        {"bad_signature_text",
         [](UpdateRun& t, std::string& m, const HttpStandin& s) {
             t.signature_ = "not a signature";
             m = t.manifest("1.42.0", s);
         },
         "update check skipped: the package's signature is unusable: not a minisign signature"},
    };
    for (const auto& c : cases) {
        clear_log();
        launches_ = 0;
        std::string m, pkg = package("1.42.0");
        HttpStandin server([&](const HttpStandin::Request& r, HttpStandin::Conn& conn) {
            if (r.target == "/latest.json" && !m.empty())
                conn.write(testing::http_response(200, "OK", m));
            else if (r.target == "/package.tar.gz")
                conn.write(testing::http_response(200, "OK", pkg));
            else
                conn.write(testing::http_response(404, "Not Found"));
        });
        m = manifest("1.42.0", server);
        c.prepare(*this, m, server);
        ASSERT_TRUE(check(config(server))) << c.name;
        EXPECT_NE(log_text().find("[quarnel_lib::updates][WARN] " + c.error), std::string::npos)
            << c.name << ": " << log_text();
        EXPECT_EQ(launches_, 1) << c.name;
        for (const auto& r : server.requests()) EXPECT_NE(r.target, "/package.tar.gz") << c.name;
        testing::write_file(root_ / ".quarnel-bundle", std::string(kCurrent) + "\n");
    }
}

TEST_F(UpdateRun, ABadKeyOrNoEndpointSkipsWithoutAsking) {
    HttpStandin server(release_server(nullptr, nullptr));
    auto bad_key = config(server);
    bad_key.updater.pubkey = "bm90IGEga2V5";  // "not a key"
    ASSERT_TRUE(check(bad_key));
    EXPECT_NE(log_text().find("update check skipped: the update public key is unusable: "), std::string::npos)
        << log_text();
    auto none = config(server);
    none.updater.endpoints.clear();
    launches_ = 0;
    ASSERT_TRUE(check(none));
    EXPECT_NE(log_text().find("update check skipped: no release manifest endpoint is configured"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

// A disk that fills while the package comes in or is unpacked fails the
// install, wherever it fills: the bundle stays as it was, byte for byte,
// nothing is left beside it, and its client runs. libarchive reports a
// failed write as a mere warning and leaves a file of zeros behind it.
TEST_F(UpdateRun, ADiskThatFillsLeavesTheBundleAsItWas) {
    auto disk = small_disk();
    if (!disk) QUARNEL_CANNOT_RUN(disk.error());
    // Its last two files weigh a few pages each.
    std::vector<TarEntry> extra{{"share/noise.bin", TarEntry::File, noise(1 << 20, 1)},
                                {"share/last.bin", TarEntry::File, noise(256 << 10, 2)}};
    std::string m, pkg = package("1.42.0", extra);
    auto entries = testing::bundle_entries("echo new > \"$MARK\"\n", "1.42.0");  // as package() packs them
    entries.insert(entries.end(), extra.begin(), extra.end());
    using testing::SmallDisk;
    const std::uint64_t download = SmallDisk::taken(pkg.size()), tree = testing::taken(entries),
                        last = SmallDisk::taken(extra[1].data.size()), big = SmallDisk::taken(extra[0].data.size());
    struct Case {
        std::string name;
        std::uint64_t free;  // when the download begins
        std::string error;
    } cases[] = {
        {"during_the_download", download / 2,
         "the package could not be downloaded: cannot write the package: No space left on device"},
        {"inside_a_file", download + (tree - last - big) + big / 2,
         "cannot unpack share/noise.bin: Write failed (No space left on device)"},
        // Everything but one page of the last file fits.
        {"at_the_last_file", download + tree - SmallDisk::kPage,
         "cannot unpack share/last.bin: Write failed (No space left on device)"},
    };
    HttpStandin server(release_server(&m, &pkg));
    m = manifest("1.42.0", server);
    auto before = testing::listing(apps_);
    for (const auto& c : cases) {
        clear_log();
        launches_ = 0;
        auto left = disk->leave_free(c.free);
        ASSERT_TRUE(left) << left.error();
        ASSERT_TRUE(check(config(server))) << c.name << ": " << log_text();
        EXPECT_EQ(testing::count(log_text(), "[quarnel_lib::updates][WARN] update check skipped: " + c.error + "\n"),
                  1u)
            << c.name << ": " << log_text();
        EXPECT_FALSE(restarted()) << c.name;
        EXPECT_EQ(launches_, 1) << c.name;
        EXPECT_EQ(testing::listing(apps_), before) << c.name;
        EXPECT_EQ(run_client(), "old\n") << c.name;
    }
    // With room for the package and the tree beside each other, and not a
    // page more, the same package installs.
    launches_ = 0;
    ASSERT_TRUE(disk->leave_free(download + tree));
    ASSERT_TRUE(check(config(server))) << log_text();
    EXPECT_TRUE(restarted()) << log_text();
    EXPECT_EQ(run_client(), "new\n");
}

// A new client that cannot be started once it is in place (a program for
// another machine) is switched back out by the restart's fallback: the
// previous version is in the bundle folder as it was and starts, told which
// release failed, and that start does not install the release again.
TEST_F(UpdateRun, AClientThatCannotBeStartedIsSwitchedBackAndNotInstalledAgain) {
    std::string m, pkg = package("1.42.0");
    HttpStandin server(release_server(&m, &pkg));
    m = manifest("1.42.0", server);
    auto before = testing::listing(apps_);
    ASSERT_TRUE(check(config(server))) << log_text();
    ASSERT_TRUE(restarted()) << log_text();
    platform::RestartFallback fallback;
    {
        std::lock_guard lock(mutex_);
        fallback = fallback_;
    }
    ASSERT_TRUE(fallback);
    auto instead = fallback(ENOEXEC);
    ASSERT_TRUE(instead);
    EXPECT_EQ(instead->program, fs::canonical(root_) / "bin" / "quarnel");
    EXPECT_EQ(instead->env, (std::vector<std::pair<std::string, std::string>>{{"VEXA_UPDATE_FAILED", "1.42.0"}}));
    EXPECT_NE(log_text().find("[quarnel_lib::updates][WARN] restart failed: Exec format error; putting the previous "
                              "version 1.41.1+4 back\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(testing::listing(apps_), before);
    EXPECT_EQ(run_client(), "old\n");

    clear_log();
    launches_ = 0;
    restart_.reset();
    auto again = config(server);
    again.failed_release = "1.42.0";
    ASSERT_TRUE(check(again)) << log_text();
    EXPECT_EQ(testing::count(log_text(),
                             "[quarnel_lib::updates][WARN] update check skipped: the client of release "
                             "1.42.0 could not be started here and this version was put back\n"),
              1u)
        << log_text();
    EXPECT_FALSE(restarted());
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(downloads(server), 1u);
    EXPECT_EQ(testing::listing(apps_), before);
}

// The way out (quit from the tray, the splash closed, SIGTERM) stops an
// install under way and leaves nothing beside the bundle, at once; the
// check then ends as skipped. Each quit is the end of its process.
TEST_F(UpdateRun, AQuitDuringTheDownloadLeavesNothingBehind) {
    std::string m, pkg = package("1.42.0", {{"share/noise.bin", TarEntry::File, noise(4 << 20, 3)}}, false);
    std::atomic<bool> go_on{false};
    HttpStandin server([&](const HttpStandin::Request& r, HttpStandin::Conn& c) {
        if (r.target == "/latest.json") {
            c.write(testing::http_response(200, "OK", m));
            return;
        }
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pkg.size()) + "\r\n\r\n");
        c.write(std::string_view(pkg).substr(0, pkg.size() / 2));
        while (!go_on && c.pause(20ms)) {}
        c.write(std::string_view(pkg).substr(pkg.size() / 2));
    });
    m = manifest("1.42.0", server);
    auto before = testing::listing(apps_);
    updates::check_in_background(*app, config(server));
    ASSERT_TRUE(iterate_until(
        [&] {
            auto s = statuses();
            return !s.empty() && s.back() == "Downloading update\u2026 50%";
        },
        30s))
        << log_text();
    ASSERT_EQ(beside().size(), 2u);  // the package so far
    updates::on_exit();
    EXPECT_EQ(testing::listing(apps_), before);
    ASSERT_TRUE(iterate_until([&] { return launches_ >= 1; }, 10s)) << log_text();
    go_on = true;
    EXPECT_NE(log_text().find("[quarnel_lib::updates][WARN] update check skipped: the client is quitting\n"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(restarted());
    EXPECT_EQ(testing::listing(apps_), before);
}

TEST_F(UpdateRun, AQuitDuringTheUnpackLeavesNothingBehind) {
    // Its last file takes a while to unpack.
    std::string m, pkg = package("1.42.0", {{"share/noise.bin", TarEntry::File, noise(48 << 20, 4)}}, false);
    HttpStandin server(release_server(&m, &pkg));
    m = manifest("1.42.0", server);
    auto before = testing::listing(apps_);
    updates::check_in_background(*app, config(server));
    ASSERT_TRUE(iterate_until([&] { return unpacking() || launches_ > 0 || restarted(); }, 30s)) << log_text();
    ASSERT_TRUE(unpacking()) << log_text();
    updates::on_exit();
    EXPECT_EQ(testing::listing(apps_), before);
    ASSERT_TRUE(iterate_until([&] { return launches_ >= 1 || restarted(); }, 10s)) << log_text();
    EXPECT_NE(log_text().find("[quarnel_lib::updates][WARN] update check skipped: the client is quitting\n"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(restarted());
    EXPECT_EQ(testing::listing(apps_), before);
    EXPECT_EQ(run_client(), "old\n");
}

// What an install that did not finish left (the client was killed, the
// machine went down) goes at the next start, before the check.
TEST_F(UpdateRun, TheNextStartRemovesWhatAnInstallLeft) {
    testing::write_file(apps_ / ".quarnel-download-Ab12Cd", "half a package");
    testing::make_tree(apps_ / ".quarnel.new-Ef34Gh", testing::bundle_entries("echo half\n", "1.42.0"));
    std::string m, pkg = package("1.41.1+5");
    HttpStandin server(release_server(&m, &pkg));
    m = manifest("1.41.1+5", server);
    ASSERT_TRUE(check(config(server))) << log_text();
    fs::path apps = fs::canonical(apps_);
    for (const char* name : {".quarnel-download-Ab12Cd", ".quarnel.new-Ef34Gh"}) {
        EXPECT_NE(log_text().find("[quarnel_lib::updates][INFO] removed " + (apps / name).string() +
                                  ", left by an update that did not finish\n"),
                  std::string::npos)
            << log_text();
    }
    EXPECT_LT(log_text().find("left by an update"), log_text().find("client is up to date")) << log_text();
    EXPECT_EQ(beside(), std::vector<std::string>{"quarnel"});
}

}  // namespace
}  // namespace quarnel
