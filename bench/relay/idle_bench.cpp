// What the resident client costs: the CPU of an idle resident client with its
// tray icon up (relaying allowed; unpaired, or paired and registered with the
// stand-in central service), hidden to the tray; and the cost of one
// tray::apply and one relay::status_json in-process. Needs a display.
//
//   build/bench/relay_idle_bench [--seconds N] [--paired]
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "platform/app.h"
#include "relay/mod.h"
#include "shell/state.h"
#include "shell/tray.h"
#include "support/central_standin.h"
#include "support/process.h"
#include "support/site.h"
#include "support/tray_host.h"

using namespace quarnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of a process (all its threads), in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// The processes whose parent is pid (WebKit's web and network processes).
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

int measure_client(int seconds, bool paired) {
    testing::ClientHarness h;
    h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
    testing::write_file(h.config_dir() / "relay-consent.json",
                        R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})");
    if (paired) testing::write_file(h.config_dir() / "relay-agent.token", "bench-token");
    testing::CentralStandin::Options o;
    o.site = true;
    testing::CentralStandin central(o);
    testing::TrayHost host(h.bus_address());
    h.set_env("VEXA_ORIGIN", central.origin());
    auto client = h.launch();
    if (!host.wait_for_item(30s)) {
        std::fprintf(stderr, "no tray icon\n%s", client->out().c_str());
        return 1;
    }
    if (paired) {
        if (!central.next_message("relay_hello", 30s)) {
            std::fprintf(stderr, "no relay_hello\n%s", client->out().c_str());
            return 1;
        }
        central.send(R"({"t":"relay_ready","vid":"v1","edges":[]})");
    }
    if (!client->wait_for_output("page load finished: " + central.origin() + "/\n", 30s)) {
        std::fprintf(stderr, "the game window did not load\n%s", client->out().c_str());
        return 1;
    }
    testing::Process close({XWIN, "close", std::to_string(client->pid()), "Quarnel"}, h.env(), h.home(), "close");
    close.wait(5s);
    std::this_thread::sleep_for(5s);  // the page's own start-up work settles

    long hz = sysconf(_SC_CLK_TCK);
    auto kids = children(client->pid());
    long long c0 = cpu_ticks(client->pid()), k0 = 0;
    for (pid_t k : kids) k0 += cpu_ticks(k);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    long long c1 = cpu_ticks(client->pid()), k1 = 0;
    for (pid_t k : kids) k1 += cpu_ticks(k);
    std::printf(
        "resident client (%s), hidden to the tray, idle for %.0f s: client %.3f %% of one core "
        "(%lld ticks of 1/%ld s); its %zu WebKit processes %.3f %%\n",
        paired ? "paired, registered, accepting" : "allowed, unpaired", wall,
        100.0 * static_cast<double>(c1 - c0) / static_cast<double>(hz) / wall, c1 - c0, hz, kids.size(),
        100.0 * static_cast<double>(k1 - k0) / static_cast<double>(hz) / wall);
    if (paired) {
        int stats = 0;
        while (central.next_message("relay_stats", 10ms)) ++stats;
        std::printf("relay_stats sent meanwhile: %d\n", stats);
    }
    return 0;
}

int measure_calls() {
    testing::SessionBus bus;
    testing::TempDir runtime;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    testing::TrayHost host(bus.address());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    platform::Builder b;
    b.info = config::context().app_info();
    b.state = std::make_shared<state::AppState>();
    auto app = platform::App::for_tests(std::move(b));
    relay::R.allowed.store(true);

    constexpr int kJson = 1000000;
    auto t0 = Clock::now();
    std::size_t total = 0;
    for (int i = 0; i < kJson; ++i) total += relay::status_json().size();
    double json_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kJson;

    tray::apply(*app);  // builds the icon
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    constexpr int kApply = 2000;
    t0 = Clock::now();
    for (int i = 0; i < kApply; ++i) {
        tray::apply(*app);
        while (g_main_context_iteration(nullptr, FALSE)) {}  // the menu's export included
    }
    double apply_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kApply;
    std::printf("relay::status_json: %.0f ns a call (%zu bytes each)\n", json_ns, total / kJson);
    std::printf("tray::apply with the icon up (menu rebuilt and exported): %.1f us a call\n", apply_us);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    bool paired = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--paired")) paired = true;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs a display (run under xvfb-run)\n");
        return 2;
    }
    if (int r = measure_calls()) return r;
    return measure_client(seconds, paired);
}
