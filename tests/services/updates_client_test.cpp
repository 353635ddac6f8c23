// The real client with a test update key built in, in a private network
// namespace with only loopback up, so that no packet can leave the machine.
// Its release endpoint is the built-in origin: unreachable there (the name
// lookup fails at once), or, in a private mount namespace as well, a
// stand-in release server on loopback that the built-in host name leads to
// and whose certificate stands in for the system's roots. The display, the
// session bus, the servers and the client all run inside the namespace.
//
// The client runs from a bundle folder; the releases it is offered are
// signed with the test key it carries. Its newer release is the same client
// built as the next version (quarnel_keyed_next), or a probe that writes
// what it was started with (started_probe). Both keyed clients write the
// splash page's state to standard output ("splash: ready ...").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/http_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/site.h"
#include "update_support.h"

namespace quarnel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kCurrent = QUARNEL_VERSION;
const std::string kNext = QUARNEL_NEXT_VERSION;
const std::string kManifestPath = "/quarnel/client/releases/latest/download/latest.json";
const std::string kPackagePath = "/download/package.tar.gz";

std::optional<std::string> bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string(std::strerror(errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    std::string e = std::strerror(errno);
    close(fd);
    if (!ok) return e;
    return std::nullopt;
}

// Xvfb on a display of its own, inside the test's namespaces, started as
// tools/with-display.sh starts its displays: the server picks a free number
// itself and writes it to its standard output once it listens there
// (-displayfd), under the lock that script takes, and does not reset when
// its last client leaves (-noreset: a client restarted just then would be
// refused). Ended with SIGTERM, it takes its lock file and socket along;
// killed, it left them behind for every later run to step over.
class TestDisplay {
public:
    static std::unique_ptr<TestDisplay> start(const fs::path& dir) {
        int lock = ::open(("/tmp/.quarnel-display-" + std::to_string(getuid()) + ".lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) return nullptr;
        bool locked = wait_until([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }, 120s, 50ms);
        std::unique_ptr<TestDisplay> up;
        for (int attempt = 1; !up && attempt <= 3; ++attempt) {
            auto x =
                std::make_unique<Process>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-noreset",
                                                                   "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                                          Env{{"PATH", "/usr/bin:/bin"}}, dir, "xvfb-" + std::to_string(attempt));
            if (!x->wait_for_output("\n", 30s)) continue;
            std::string name = ":" + std::string(text::trim(x->out()));
            up.reset(new TestDisplay(std::move(x), std::move(name)));
        }
        if (locked) flock(lock, LOCK_UN);
        ::close(lock);
        return up;
    }
    ~TestDisplay() {
        x_->kill(SIGTERM);
        x_->wait(5s);
    }
    const std::string& name() const { return name_; }

private:
    TestDisplay(std::unique_ptr<Process> x, std::string name) : x_(std::move(x)), name_(std::move(name)) {}
    std::unique_ptr<Process> x_;
    std::string name_;
};

TEST(UpdateClient, StartsNormallyWhenTheReleaseServerCannotBeReached) {
    if (geteuid() != 0) QUARNEL_CANNOT_RUN("a private network namespace needs root here");
    if (!fs::exists("/usr/bin/Xvfb")) QUARNEL_CANNOT_RUN("Xvfb is missing");
    if (unshare(CLONE_NEWNET) != 0) QUARNEL_CANNOT_RUN(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    auto lo = bring_loopback_up();
    ASSERT_FALSE(lo) << "loopback: " << *lo;

    // From here on everything runs in the namespace.
    TempDir dir("update-client");
    ClientHarness h;
    auto display = TestDisplay::start(dir.path());
    ASSERT_TRUE(display) << "Xvfb did not start";
    h.set_env("DISPLAY", display->name());
    h.unset_env("XAUTHORITY");

    Process site({QUARNEL_SITE}, Env{{"PATH", "/usr/bin:/bin"}}, dir.path(), "site");
    ASSERT_TRUE(site.wait_for_output("listening on http://127.0.0.1:", 10s)) << site.err();
    std::smatch m;
    std::string site_out = site.out();
    ASSERT_TRUE(std::regex_search(site_out, m, std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
    std::string origin = m[0];
    h.set_env("VEXA_ORIGIN", origin);

    auto start = Clock::now();
    Process client({QUARNEL_KEYED}, h.env(), h.home(), "client");
    const std::string skipped =
        "[quarnel_lib::updates][WARN] update check skipped: the release manifest could not be "
        "fetched: ";
    ASSERT_TRUE(client.wait_for_output(skipped, 20s)) << client.out() << client.err();
    // The lookup failed at once, long before the watchdog.
    EXPECT_LT(Clock::now() - start, 15s);
    ASSERT_TRUE(client.wait_for_output("page load finished: " + origin + "/\n", 40s)) << client.out();

    std::string out = client.out();
    EXPECT_EQ(out.find("no updater public key"), std::string::npos) << out;
    EXPECT_EQ(out.find("update check exceeded"), std::string::npos) << out;
    EXPECT_EQ(count(out, "update check skipped: "), 1u) << out;
    // Skipped before the launch, which the skip allowed.
    EXPECT_LT(out.find(skipped), out.find("game window user agent: ")) << out;
}

// Private network and mount namespaces in which the built-in host is
// loopback, answered by a stand-in release server whose certificate is the
// only trusted root; a display; the stand-in site; and a bundle folder
// holding the keyed client of the current version.
// Public members: the table's steps reach into the fixture.
class Release : public ::testing::Test {
public:
    void SetUp() override {
        if (geteuid() != 0) QUARNEL_CANNOT_RUN("private network and mount namespaces need root here");
        if (!fs::exists("/usr/bin/Xvfb")) QUARNEL_CANNOT_RUN("Xvfb is missing");
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            QUARNEL_CANNOT_RUN(std::string("unshare: ") + std::strerror(errno));
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        auto lo = bring_loopback_up();
        ASSERT_FALSE(lo) << "loopback: " << *lo;
        // An address besides 127.0.0.1: without one the resolver gives no
        // IPv4 address at all (AI_ADDRCONFIG). It stays on loopback.
        ASSERT_EQ(std::system("ip addr add 198.51.100.7/32 dev lo"), 0);

        host_ = std::string(QUARNEL_DEFAULT_ORIGIN).substr(std::string_view("https://").size());
        auto cert = make_test_certificate(dir_.path(), host_);
        if (!cert) GTEST_SKIP() << "openssl is needed for the release server's certificate";
        // Inside this namespace only: the built-in host is loopback, and the
        // release server's certificate is the only trusted root.
        write_file(dir_.path() / "hosts", "127.0.0.1 localhost " + host_ + "\n");
        fs::create_directories(dir_.path() / "certs");
        fs::copy_file(cert->first, dir_.path() / "certs" / "ca-certificates.crt");
        ASSERT_EQ(mount((dir_.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(mount((dir_.path() / "certs").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        server_ =
            std::make_unique<HttpStandin>([this](const HttpStandin::Request& r, HttpStandin::Conn& c) { serve(r, c); },
                                          HttpStandin::Options{.tls = *cert, .port = 443});

        display_ = TestDisplay::start(dir_.path());
        ASSERT_TRUE(display_) << "Xvfb did not start";
        site_ = std::make_unique<Site>(QUARNEL_SITE, dir_.path(), std::vector<std::string>{});

        apps_ = dir_.path() / "apps";
        root_ = apps_ / "quarnel";
        make_tree(root_, bundle_entries("exit 1\n", kCurrent));
        fs::copy_file(QUARNEL_KEYED, root_ / "bin" / "quarnel", fs::copy_options::overwrite_existing);
        key_ = {fs::path(QUARNEL_UPDATE_KEYS) / "test.pub", fs::path(QUARNEL_UPDATE_KEYS) / "test.key", "", ""};
    }

    // The release server: the manifest, and the package with its length
    // (or, without one, stalled after its first half until go_on_).
    void serve(const HttpStandin::Request& r, HttpStandin::Conn& c) {
        if (r.target == kManifestPath) {
            c.write(http_response(200, "OK", manifest_, {{"Content-Type", "application/json"}}));
        } else if (r.target == kPackagePath && package_length_) {
            c.write(http_response(200, "OK", package_));
        } else if (r.target == kPackagePath) {
            c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            c.write(std::string_view(package_).substr(0, package_.size() / 2));
            while (!go_on_ && c.pause(20ms)) {}
            c.write(std::string_view(package_).substr(package_.size() / 2));
        } else {
            c.write(http_response(404, "Not Found"));
        }
    }

    // Offers a release: the package holds the bundle with `client` as its
    // bin/quarnel and `bundle_version` in its marker, is signed with the
    // trusted comment `comment` (the release's own by default), and the
    // manifest names `manifest_version`.
    void offer(const std::string& manifest_version, const fs::path& client, const std::string& bundle_version,
               std::optional<std::string> comment = std::nullopt, const std::vector<TarEntry>& extra = {}) {
        auto entries = bundle_entries("", bundle_version);
        for (auto& e : entries)
            if (e.path == "bin/quarnel") e.data = read_file(client);
        entries.insert(entries.end(), extra.begin(), extra.end());
        entries_ = entries;
        fs::path package = dir_.path() / "package.tar.gz";
        write_tar(package, entries);
        package_ = read_file(package);
        signature_ = minisign_sign(key_, package, false, comment.value_or(release_comment(manifest_version)));
        set_manifest(manifest_version);
    }
    void set_manifest(const std::string& version) {
        nlohmann::json m = {
            {"version", version},
            {"platforms", {{"linux-x86_64", {{"url", "https://" + host_ + kPackagePath}, {"signature", signature_}}}}}};
        manifest_ = m.dump();
    }

    // The client from the bundle, in a home and on a session bus of its own.
    std::unique_ptr<Process> start_client(ClientHarness& h, const std::vector<std::string>& args = {}) {
        h.set_env("DISPLAY", display_->name());
        h.unset_env("XAUTHORITY");
        h.set_env("VEXA_ORIGIN", site_->origin());
        h.set_env("VEXA_CRASH_DIR", (h.home() / "crash").string());
        h.set_env("VEXA_KELTRIM", (dir_.path() / "no-sidecar").string());
        h.set_env("MARK", mark().string());
        std::vector<std::string> argv{(root_ / "bin" / "quarnel").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, h.env(), h.home(), "client");
    }
    // Ends a client that is still running as the desktop would, at the end
    // of a session.
    static void stop(Process& client) {
        client.kill(SIGTERM);
        EXPECT_TRUE(client.wait(20s)) << client.out();
    }

    std::size_t requests_for(const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.target == target;
        return n;
    }
    fs::path mark() const { return dir_.path() / "mark"; }
    // The names beside the bundle folder.
    std::vector<std::string> beside() const {
        std::vector<std::string> out;
        for (const auto& p : sorted_entries(apps_)) out.push_back(p.filename().string());
        return out;
    }
    // A name beside the bundle that begins so, once there is one.
    std::optional<fs::path> scratch(const std::string& prefix) const {
        for (const auto& p : sorted_entries(apps_))
            if (p.filename().string().starts_with(prefix)) return p;
        return std::nullopt;
    }
    std::string origin() const { return site_->origin(); }

    TempDir dir_{"update-release"};
    std::string host_;
    std::unique_ptr<TestDisplay> display_;
    std::unique_ptr<HttpStandin> server_;
    std::unique_ptr<Site> site_;
    fs::path apps_, root_;
    MinisignKey key_;
    // What the release server serves; set before a client starts.
    std::string manifest_, package_, signature_;
    std::vector<TarEntry> entries_;  // of the package
    bool package_length_ = true;
    std::atomic<bool> go_on_{false};
};

// The GLib criticals of the client's own process (its web processes have
// theirs, some when they are ended with it).
std::vector<std::string> client_criticals(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& line : lines_with(err, "-CRITICAL **"))
        if (line.starts_with("(quarnel:")) out.push_back(line);
    return out;
}

// The restart hands the new program the standard descriptors and no other,
// with the client's arguments, and GLib has nothing to complain about.
TEST_F(Release, ANewerReleaseIsInstalledAndStartsWithOnlyTheStandardDescriptors) {
    offer(kNext, STARTED_PROBE, kNext);
    std::string old_client = read_file(root_ / "bin" / "quarnel");
    ClientHarness h;
    auto client = start_client(h, {"--from-the-test"});
    auto status = client->wait(60s);
    std::string out = client->out(), err = client->err();
    ASSERT_TRUE(status) << out << err;
    EXPECT_EQ(*status, 0) << out << err;

    // The probe ran in the client's place, with its arguments, holding its
    // standard input, output and error and nothing else.
    std::string said = read_file(mark());
    EXPECT_TRUE(said.starts_with("args --from-the-test\n")) << said;
    std::map<int, std::string> fds;
    std::regex line("fd ([0-9]+) (.*)");
    for (const auto& l : lines_with(said, "fd ")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        fds[std::stoi(m[1])] = m[2];
    }
    EXPECT_EQ(fds, (std::map<int, std::string>{{0, "/dev/null"},
                                               {1, (h.home() / "client.stdout").string()},
                                               {2, (h.home() / "client.stderr").string()}}))
        << said;
    EXPECT_EQ(client_criticals(err), std::vector<std::string>{}) << err;

    auto at = [&](const std::string& line) { return out.find("[quarnel_lib::updates][INFO] " + line + "\n"); };
    auto available = at("update available: " + kCurrent + " -> " + kNext);
    EXPECT_NE(available, std::string::npos) << out;
    EXPECT_LT(available, at("update downloaded; installing")) << out;
    EXPECT_LT(at("update downloaded; installing"), at("update installed; restarting")) << out;
    EXPECT_NE(at("update installed; restarting"), std::string::npos) << out;
    EXPECT_EQ(out.find("update check skipped"), std::string::npos) << out;
    // The game window waited for the check and never opened.
    EXPECT_EQ(out.find("game window user agent: "), std::string::npos) << out;

    // The new version in the bundle folder, the old one kept beside it, and
    // the crash log's running marker gone with the download.
    EXPECT_EQ(read_file(root_ / ".quarnel-bundle"), kNext + "\n");
    EXPECT_EQ(read_file(apps_ / ".quarnel.previous" / "bin" / "quarnel"), old_client);
    EXPECT_EQ(sorted_entries(apps_), (std::vector<fs::path>{apps_ / ".quarnel.previous", root_}));
    EXPECT_FALSE(fs::exists(h.home() / "crash" / "running"));
    EXPECT_EQ(requests_for(kManifestPath), 1u);
    EXPECT_EQ(requests_for(kPackagePath), 1u);
}

// The next version of the client itself: installed once, restarted into,
// it finds itself current and opens the game window.
TEST_F(Release, TheNewClientFindsItselfCurrentAndOpensTheGameWindow) {
    offer(kNext, QUARNEL_KEYED_NEXT, kNext);
    ClientHarness h;
    auto client = start_client(h);
    ASSERT_TRUE(client->wait_for_output("page load finished: " + origin() + "/\n", 90s))
        << client->out() << client->err();
    std::string out = client->out();
    auto restarting = out.find("[quarnel_lib::updates][INFO] update installed; restarting\n");
    ASSERT_NE(restarting, std::string::npos) << out;
    auto after = out.substr(restarting);
    EXPECT_NE(after.find("[quarnel_lib][INFO] Quarnel " + kNext + " starting; origin " + origin() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(after.find("[quarnel_lib::updates][INFO] client is up to date\n"), std::string::npos) << out;
    EXPECT_NE(after.find("[quarnel_lib::updates][INFO] removed the previous version "), std::string::npos) << out;
    EXPECT_EQ(count(out, "update installed; restarting"), 1u) << out;
    EXPECT_EQ(out.find("update check skipped"), std::string::npos) << out;
    EXPECT_EQ(requests_for(kManifestPath), 2u);
    EXPECT_EQ(requests_for(kPackagePath), 1u);
    EXPECT_EQ(read_file(root_ / ".quarnel-bundle"), kNext + "\n");
    EXPECT_EQ(sorted_entries(apps_), std::vector<fs::path>{root_});
    EXPECT_EQ(client_criticals(client->err()), std::vector<std::string>{}) << client->err();
    stop(*client);
}

// A package that is not the release the manifest names is not installed:
// at most one download, one warning, and the game window opens as usual.
TEST_F(Release, APackageOfAnotherReleaseIsNotInstalled) {
    struct Case {
        std::string name;
        std::function<void(Release&)> offer;
        std::string reason;
        std::size_t downloads;
    } cases[] = {
        // The running client, signed as what it is, under a higher number:
        // installed, it would find the same number newer at every start.
        {"running_client_as_99",
         [](Release& t) { t.offer("99.0.0", QUARNEL_KEYED, kCurrent, release_comment(kCurrent)); },
         "the package is signed as release " + kCurrent + ", not as the manifest's 99.0.0", 0},
        {"older_release_as_newer", [](Release& t) { t.offer(kNext, QUARNEL_KEYED, "1.0.0", release_comment("1.0.0")); },
         "the package is signed as release 1.0.0, not as the manifest's " + kNext, 0},
        {"comment_edited",
         [](Release& t) {
             t.offer("99.0.0", QUARNEL_KEYED, kCurrent, release_comment(kCurrent));
             auto at = t.signature_.find(kCurrent + " linux-x86_64");
             t.signature_.replace(at, kCurrent.size(), "99.0.0");
             t.set_manifest("99.0.0");
         },
         "the package's signature is not valid: the trusted comment does not match its signature", 0},
        {"bundle_of_the_running_version",
         [](Release& t) { t.offer("99.0.0", QUARNEL_KEYED, kCurrent, release_comment("99.0.0")); },
         "the package is refused: the package's .quarnel-bundle says \"" + kCurrent + "\", not 99.0.0", 1},
        // Signed and marked as the next release, made by hand around the
        // running client: installed, it would find the next release again
        // at every start.
        {"client_of_the_running_version", [](Release& t) { t.offer(kNext, QUARNEL_KEYED, kNext); },
         "the package is refused: the package's bin/quarnel is version \"" + kCurrent + "\", not " + kNext, 1},
    };
    auto before = listing(apps_);
    std::size_t downloads = 0;
    for (const auto& c : cases) {
        c.offer(*this);
        ClientHarness h;
        auto client = start_client(h);
        ASSERT_TRUE(client->wait_for_output("page load finished: " + origin() + "/\n", 60s))
            << c.name << ": " << client->out() << client->err();
        std::string out = client->out();
        EXPECT_EQ(count(out, "[quarnel_lib::updates][WARN] update check skipped: " + c.reason + "\n"), 1u)
            << c.name << ": " << out;
        EXPECT_EQ(count(out, "update check skipped"), 1u) << c.name << ": " << out;
        EXPECT_EQ(out.find("update installed"), std::string::npos) << c.name << ": " << out;
        // Skipped before the launch, which the skip allowed.
        EXPECT_LT(out.find("update check skipped"), out.find("game window user agent: ")) << c.name << ": " << out;
        downloads += c.downloads;
        EXPECT_EQ(requests_for(kPackagePath), downloads) << c.name;
        EXPECT_EQ(listing(apps_), before) << c.name;
        stop(*client);
    }
}

// Without a length the download shows no percentage: the splash, ready
// since, shows the downloading line until the package is whole.
TEST_F(Release, TheSplashShowsTheDownloadWhileItHasNoLength) {
    offer(kNext, STARTED_PROBE, kNext);
    package_length_ = false;
    ClientHarness h;
    auto client = start_client(h);
    const std::string downloading = "splash: ready Downloading update " + kNext + "\u2026\n";
    bool shown = client->wait_for_output(downloading, 40s);
    std::string out = client->out();
    go_on_ = true;
    ASSERT_TRUE(shown) << out << client->err();
    // Shown while the package was still on its way.
    EXPECT_EQ(out.find("update downloaded; installing"), std::string::npos) << out;
    ASSERT_TRUE(client->wait(60s)) << client->out();
    EXPECT_NE(client->out().find("update installed; restarting"), std::string::npos) << client->out();
    EXPECT_TRUE(read_file(mark()).starts_with("args\n")) << read_file(mark());
}

// A signed release whose client this machine cannot start: once it is in
// place the restart fails, the previous version goes back and starts, and
// that start leaves the release alone and opens the game window. The
// warning is in the log file.
TEST_F(Release, AClientThatCannotBeStartedHereGivesWayToThePreviousOne) {
    fs::path foreign = dir_.path() / "foreign-client";
    write_file(foreign, for_no_machine(read_file(STARTED_PROBE)));
    offer(kNext, foreign, kNext);
    auto before = listing(apps_);
    ClientHarness h;
    auto client = start_client(h);
    ASSERT_TRUE(client->wait_for_output("page load finished: " + origin() + "/\n", 90s))
        << client->out() << client->err();
    std::string out = client->out(), log = read_file(h.log_file());
    EXPECT_EQ(count(out, "[quarnel_lib][INFO] Quarnel " + kCurrent + " starting; origin "), 2u) << out;
    EXPECT_EQ(count(out, "update installed; restarting"), 1u) << out;
    EXPECT_NE(log.find("[quarnel_lib::updates][WARN] restart failed: Exec format error; putting the previous version " +
                       kCurrent + " back\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(log, "[quarnel_lib::updates][WARN] update check skipped: the client of release " + kNext +
                             " could not be started here and this version was put back\n"),
              1u)
        << log;
    EXPECT_EQ(requests_for(kPackagePath), 1u);
    EXPECT_EQ(listing(apps_), before);
    stop(*client);
}

// The bundle's folder on a disk that fills while the next client unpacks:
// in the middle of its program, or exactly at the last file. The install
// fails with one warning, the old client opens the game window, and the
// folder is as it was, byte for byte.
TEST_F(Release, ADiskThatFillsDuringTheUnpackLeavesTheOldClientWhole) {
    auto disk = SmallDisk::mount(apps_);
    ASSERT_TRUE(disk) << disk.error();
    make_tree(root_, bundle_entries("exit 1\n", kCurrent));
    fs::copy_file(QUARNEL_KEYED, root_ / "bin" / "quarnel", fs::copy_options::overwrite_existing);
    offer(kNext, QUARNEL_KEYED_NEXT, kNext);
    std::uint64_t download = SmallDisk::taken(package_.size()), tree = taken(entries_), before_client = 0, client = 0;
    for (const auto& e : entries_) {
        if (e.path == "bin/quarnel") client = SmallDisk::taken(e.data.size());
        if (!client && e.type == TarEntry::File) before_client += SmallDisk::taken(e.data.size());
    }
    const std::string last = entries_.back().path;
    ASSERT_EQ(entries_.back().type, TarEntry::File);
    struct Case {
        std::string name;
        std::uint64_t free;
        std::string error;
    } cases[] = {
        {"inside_the_client", download + before_client + client / 2,
         "cannot unpack bin/quarnel: Write failed (No space left on device)"},
        {"at_the_last_file", download + tree - SmallDisk::kPage,
         "cannot unpack " + last + ": Write failed (No space left on device)"},
    };
    auto before = listing(apps_);
    for (const auto& c : cases) {
        auto left = disk->leave_free(c.free);
        ASSERT_TRUE(left) << left.error();
        ClientHarness h;
        auto running = start_client(h);
        ASSERT_TRUE(running->wait_for_output("page load finished: " + origin() + "/\n", 60s))
            << c.name << ": " << running->out() << running->err();
        std::string out = running->out();
        EXPECT_EQ(count(out, "[quarnel_lib::updates][WARN] update check skipped: " + c.error + "\n"), 1u)
            << c.name << ": " << out;
        EXPECT_EQ(out.find("update installed"), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(listing(apps_), before) << c.name;
        stop(*running);
    }
}

// A quit (SIGTERM, as a session's end sends it) while an install is under
// way leaves nothing beside the bundle; a kill leaves what it left, and the
// next start removes it before anything else.
class Interrupted : public Release {
public:
    // Ends the client as `signal` does once `at` holds, then starts it again
    // against a release that is current.
    void interrupt(int signal, const std::function<bool()>& at, const std::string& name) {
        auto before = listing(root_);
        ClientHarness h;
        auto client = start_client(h);
        bool reached = wait_until(at, 60s, 2ms);
        client->kill(signal);
        ASSERT_TRUE(client->wait(20s)) << name;
        go_on_ = true;
        ASSERT_TRUE(reached) << name << ": " << client->out() << client->err();
        std::vector<std::string> left;
        for (const auto& n : beside())
            if (n != "quarnel") left.push_back(n);
        if (signal == SIGTERM) {
            EXPECT_EQ(left, std::vector<std::string>{}) << name << ": " << client->out();
        } else {
            EXPECT_FALSE(left.empty()) << name;
        }
        EXPECT_EQ(listing(root_), before) << name;

        set_manifest(kCurrent);
        ClientHarness next;
        auto again = start_client(next);
        ASSERT_TRUE(again->wait_for_output("page load finished: " + origin() + "/\n", 60s))
            << name << ": " << again->out() << again->err();
        std::string out = again->out();
        for (const auto& n : left) {
            EXPECT_NE(out.find("removed " + (fs::canonical(apps_) / n).string() +
                               ", left by an update that did not finish\n"),
                      std::string::npos)
                << name << ": " << out;
        }
        EXPECT_EQ(beside(), std::vector<std::string>{"quarnel"}) << name;
        EXPECT_EQ(listing(root_), before) << name;
        stop(*again);
    }
};

TEST_F(Interrupted, AtHalfTheDownload) {
    for (int signal : {SIGTERM, SIGKILL}) {
        offer(kNext, STARTED_PROBE, kNext);
        package_length_ = false;  // half is sent, the rest once go_on_
        go_on_ = false;
        interrupt(
            signal,
            [&] {
                auto part = scratch(".quarnel-download-");
                std::error_code ec;
                return part && fs::file_size(*part, ec) == package_.size() / 2;
            },
            signal == SIGTERM ? "sigterm" : "sigkill");
    }
}

TEST_F(Interrupted, DuringTheUnpack) {
    // A last file that takes a while to write.
    std::string noise(64 << 20, '\0');
    std::mt19937 gen(5);
    for (auto& ch : noise) ch = static_cast<char>(gen());
    offer(kNext, STARTED_PROBE, kNext, std::nullopt, {{"share/noise.bin", TarEntry::File, noise}});
    for (int signal : {SIGTERM, SIGKILL}) {
        set_manifest(kNext);
        interrupt(
            signal,
            [&] {
                auto fresh = scratch(".quarnel.new-");
                return fresh && fs::exists(*fresh / "bin" / "quarnel");
            },
            signal == SIGTERM ? "sigterm" : "sigkill");
    }
}

}  // namespace
}  // namespace quarnel::testing
