// The real client with a test update key built in, in a private network
// namespace with only loopback up, so that no packet can leave the machine.
// Its release endpoint is the built-in origin: unreachable there (the name
// lookup fails at once), or, in a private mount namespace as well, a
// stand-in release server on loopback that the built-in host name leads to
// and whose certificate stands in for the system's roots. The display, the
// session bus, the servers and the client all run inside the namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/http_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "update_support.h"

namespace quarnel::testing {
namespace {

using Clock = std::chrono::steady_clock;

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

// Xvfb on a display number nobody uses, the client's display.
std::unique_ptr<Process> start_display(const std::filesystem::path& dir, ClientHarness& h) {
    int display = 200 + getpid() % 500;
    while (std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock")) ++display;
    auto x = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(display),
                                                                "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                                       Env{{"PATH", "/usr/bin:/bin"}}, dir, "xvfb");
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    if (!wait_until([&] { return std::filesystem::exists(socket); }, 10s)) return nullptr;
    h.set_env("DISPLAY", ":" + std::to_string(display));
    h.unset_env("XAUTHORITY");
    return x;
}

TEST(UpdateClient, StartsNormallyWhenTheReleaseServerCannotBeReached) {
    if (geteuid() != 0) QUARNEL_CANNOT_RUN("a private network namespace needs root here");
    if (!std::filesystem::exists("/usr/bin/Xvfb")) QUARNEL_CANNOT_RUN("Xvfb is missing");
    if (unshare(CLONE_NEWNET) != 0) QUARNEL_CANNOT_RUN(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    auto lo = bring_loopback_up();
    ASSERT_FALSE(lo) << "loopback: " << *lo;

    // From here on everything runs in the namespace.
    TempDir dir("update-client");
    ClientHarness h;
    auto x = start_display(dir.path(), h);
    ASSERT_TRUE(x) << "Xvfb did not start";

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

// A bundle folder holding the client with the test key, updated to a release
// whose client writes a mark and exits: the running client downloads,
// verifies and installs it, and its restart starts the new program.
TEST(UpdateClient, InstallsANewerReleaseAndRestartsIntoIt) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) QUARNEL_CANNOT_RUN("private network and mount namespaces need root here");
    if (!std::filesystem::exists("/usr/bin/Xvfb")) QUARNEL_CANNOT_RUN("Xvfb is missing");
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) QUARNEL_CANNOT_RUN(std::string("unshare: ") + std::strerror(errno));
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    auto lo = bring_loopback_up();
    ASSERT_FALSE(lo) << "loopback: " << *lo;
    // An address besides 127.0.0.1: without one the resolver gives no IPv4
    // address at all (AI_ADDRCONFIG). It stays on loopback.
    ASSERT_EQ(std::system("ip addr add 198.51.100.7/32 dev lo"), 0);

    TempDir dir("update-install");
    const std::string host = std::string(QUARNEL_DEFAULT_ORIGIN).substr(std::string_view("https://").size());
    auto cert = make_test_certificate(dir.path(), host);
    if (!cert) GTEST_SKIP() << "openssl is needed for the release server's certificate";
    // Inside this namespace only: the built-in host is loopback, and the
    // release server's certificate is the only trusted root.
    write_file(dir.path() / "hosts", "127.0.0.1 localhost " + host + "\n");
    fs::create_directories(dir.path() / "certs");
    fs::copy_file(cert->first, dir.path() / "certs" / "ca-certificates.crt");
    ASSERT_EQ(mount((dir.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(mount((dir.path() / "certs").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    // The installed bundle: the keyed client and a sidecar.
    fs::path apps = dir.path() / "apps", root = apps / "quarnel";
    make_tree(root, bundle_entries("exit 1\n", QUARNEL_VERSION));
    fs::copy_file(QUARNEL_KEYED, root / "bin" / "quarnel", fs::copy_options::overwrite_existing);
    std::string old_client = read_file(root / "bin" / "quarnel");

    // The release, signed with the test key that the client carries.
    const std::string release = "99.0.0";
    MinisignKey key{fs::path(QUARNEL_UPDATE_KEYS) / "test.pub", fs::path(QUARNEL_UPDATE_KEYS) / "test.key", "", ""};
    fs::path package = dir.path() / "package.tar.gz";
    write_tar(package, bundle_entries("printf 'new client %s\\n' \"$*\" > \"$MARK\"\n", release));
    std::string package_bytes = read_file(package);
    nlohmann::json manifest = {
        {"version", release},
        {"platforms",
         {{"linux-x86_64",
           {{"url", "https://" + host + "/download/package.tar.gz"}, {"signature", minisign_sign(key, package)}}}}}};
    std::string manifest_text = manifest.dump();
    HttpStandin server(
        [&](const HttpStandin::Request& r, HttpStandin::Conn& c) {
            if (r.target == "/quarnel/client/releases/latest/download/latest.json")
                c.write(http_response(200, "OK", manifest_text, {{"Content-Type", "application/json"}}));
            else if (r.target == "/download/package.tar.gz")
                c.write(http_response(200, "OK", package_bytes));
            else
                c.write(http_response(404, "Not Found"));
        },
        {.tls = *cert, .port = 443});

    ClientHarness h;
    auto x = start_display(dir.path(), h);
    ASSERT_TRUE(x) << "Xvfb did not start";
    h.set_env("VEXA_CRASH_DIR", (dir.path() / "crash").string());
    h.set_env("VEXA_KELTRIM", (dir.path() / "no-sidecar").string());
    h.set_env("MARK", (dir.path() / "mark").string());

    Process client({(root / "bin" / "quarnel").string(), "--from-the-test"}, h.env(), h.home(), "client");
    auto status = client.wait(60s);
    std::string out = client.out();
    ASSERT_TRUE(status) << out << client.err();
    EXPECT_EQ(*status, 0) << out << client.err();
    // The new program ran in the client's place, with its arguments.
    EXPECT_EQ(read_file(dir.path() / "mark"), "new client --from-the-test\n") << out;

    auto at = [&](const std::string& line) { return out.find("[quarnel_lib::updates][INFO] " + line + "\n"); };
    auto available = at(std::string("update available: ") + QUARNEL_VERSION + " -> " + release);
    EXPECT_NE(available, std::string::npos) << out;
    EXPECT_LT(available, at("update downloaded; installing")) << out;
    EXPECT_LT(at("update downloaded; installing"), at("update installed; restarting")) << out;
    EXPECT_NE(at("update installed; restarting"), std::string::npos) << out;
    EXPECT_EQ(out.find("update check skipped"), std::string::npos) << out;
    // The game window waited for the check and never opened.
    EXPECT_EQ(out.find("game window user agent: "), std::string::npos) << out;

    // The new version in the bundle folder, the old one kept beside it, and
    // the crash log's running marker gone with the download.
    EXPECT_EQ(read_file(root / ".quarnel-bundle"), release + "\n");
    EXPECT_EQ(read_file(apps / ".quarnel.previous" / "bin" / "quarnel"), old_client);
    EXPECT_EQ(sorted_entries(apps), (std::vector<fs::path>{apps / ".quarnel.previous", root}));
    EXPECT_FALSE(fs::exists(dir.path() / "crash" / "running"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/download/package.tar.gz");
}

}  // namespace
}  // namespace quarnel::testing
