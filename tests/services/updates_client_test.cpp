// The real client with a test update key built in, in a private network
// namespace with only loopback up: its release endpoint (the built-in
// origin) cannot be reached, the name lookup fails at once and no packet can
// leave the machine. The display, the session bus, the stand-in site and the
// client all run inside the namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "support/process.h"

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

// Xvfb on a display number nobody uses.
std::unique_ptr<Process> start_display(const std::filesystem::path& dir, int& display) {
    for (display = 200 + getpid() % 500;; ++display) {
        if (!std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock")) break;
    }
    auto x = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(display),
                                                                "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                                       Env{{"PATH", "/usr/bin:/bin"}}, dir, "xvfb");
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    if (!wait_until([&] { return std::filesystem::exists(socket); }, 10s)) return nullptr;
    return x;
}

TEST(UpdateClient, StartsNormallyWhenTheReleaseServerCannotBeReached) {
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root here";
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is missing";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    auto lo = bring_loopback_up();
    ASSERT_FALSE(lo) << "loopback: " << *lo;

    // From here on everything runs in the namespace.
    TempDir dir("update-client");
    int display = 0;
    auto x = start_display(dir.path(), display);
    ASSERT_TRUE(x) << "Xvfb did not start";
    ClientHarness h;
    h.set_env("DISPLAY", ":" + std::to_string(display));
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

}  // namespace
}  // namespace quarnel::testing
