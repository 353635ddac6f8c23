// The relay peer's costs with real browsers as the players (run it through
// bench/relay_peer.sh, which makes the private network namespace):
//   1. round trip page -> relay -> UDP echo server -> relay -> page of
//      100-byte frames, p50 and p99, against the same page's round trip to a
//      second browser peer in the same page (browser <-> browser);
//   2. four peers, each page sending 100 frames a second to its exit and the
//      server answering each: this process's CPU (user + system) as a share
//      of one core;
//   3. memory (resident) and threads per peer.
// The echo server runs in a child process, so its work is not counted.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_status.h"
#include "support/goldsrc_standin.h"
#include "support/peer_rig.h"

using namespace quarnel;
using namespace quarnel::testing;
using quarnel::bench::status_value;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::uint16_t echo_port = 27015;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5));
    return v[i];
}

// User + system time of this process, in seconds.
double cpu_seconds() {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    // Fields 14 and 15 of the file (utime, stime): 11 and 12 after the name.
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

std::vector<double> rtts_of(const json& r) { return r["rtts"].get<std::vector<double>>(); }

json wait_result(PeerRig& rig, int page, std::chrono::seconds timeout) {
    json result;
    rig.spin(
        [&] {
            auto& reports = rig.pages[page].reports;
            for (auto it = reports.begin(); it != reports.end(); ++it)
                if ((*it)["t"] == "bench_result") {
                    result = *it;
                    reports.erase(it);
                    return true;
                }
            return false;
        },
        timeout);
    return result;
}

bool open_peers(PeerRig& rig, int n) {
    for (int i = 0; i < n; ++i) {
        rig.grant("g-" + std::to_string(i), echo_port);
        if (!rig.start({{"t", "start"}}, true, i) || !rig.open_exit("g-" + std::to_string(i), i)) {
            std::fprintf(stderr, "peer %d did not open: %s\n", i, rig.log().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QUARNEL_IN_NETNS")) {
        std::fprintf(stderr, "run this through bench/relay_peer.sh (it needs a private network namespace)\n");
        return 2;
    }
    int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    // The echo server in a child of its own, ended when this process ends.
    int gate[2];
    if (pipe(gate) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(gate[1]);
        GoldSrcStandin echo("203.0.113.7", GoldSrcStandin::Echo, echo_port);
        char c;
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    std::this_thread::sleep_for(300ms);

    {
        // 1. Round trips.
        PeerRig rig(1);
        if (!open_peers(rig, 1)) return 1;
        json cmd = {{"t", "bench"}, {"n", frames}, {"size", 100}, {"interval", 5}};
        cmd["target"] = "relay";
        rig.browser().send(cmd, 0);
        json relay = wait_result(rig, 0, 120s);
        cmd["target"] = "loop";
        rig.browser().send(cmd, 0);
        json loop = wait_result(rig, 0, 120s);
        if (relay.is_null() || loop.is_null()) {
            std::fprintf(stderr, "no benchmark result\n%s\n", rig.log().c_str());
            return 1;
        }
        auto r = rtts_of(relay), l = rtts_of(loop);
        std::printf("round trip, %d frames of 100 bytes, one per 5 ms\n", frames);
        std::printf("  page -> relay -> UDP echo -> relay -> page: p50 %.3f ms  p99 %.3f ms  (lost %d)\n",
                    percentile(r, 0.5), percentile(r, 0.99), relay["lost"].get<int>());
        std::printf("  page -> browser peer -> page:               p50 %.3f ms  p99 %.3f ms  (lost %d)\n",
                    percentile(l, 0.5), percentile(l, 0.99), loop["lost"].get<int>());
        std::printf("  relay overhead:                             p50 %.3f ms  p99 %.3f ms\n",
                    percentile(r, 0.5) - percentile(l, 0.5), percentile(r, 0.99) - percentile(l, 0.99));
    }
    {
        // 2 and 3. Four peers at 100 frames a second each.
        PeerRig rig(4);
        // All four exits go to the one echo server: allow four per target.
        rig.session->state.per_server = 4;
        if (!rig.browser().ready()) {
            std::fprintf(stderr, "the browser did not start\n%s\n", rig.log().c_str());
            return 1;
        }
        long rss0 = status_value("VmRSS"), threads0 = status_value("Threads");
        if (!open_peers(rig, 1)) return 1;
        long rss1 = status_value("VmRSS"), threads1 = status_value("Threads");
        for (int i = 1; i < 4; ++i) {
            rig.grant("g-" + std::to_string(i), echo_port);
            if (!rig.start({{"t", "start"}}, true, i)) {
                std::fprintf(stderr, "peer %d: no channels\n", i);
                return 1;
            }
            if (!rig.open_exit("g-" + std::to_string(i), i)) {
                std::fprintf(stderr, "peer %d: no exit\n", i);
                return 1;
            }
        }
        rig.spin([] { return false; }, 2s);
        long rss4 = status_value("VmRSS"), threads4 = status_value("Threads");
        int n = 1000;
        for (int i = 0; i < 4; ++i)
            rig.browser().send({{"t", "bench"}, {"target", "relay"}, {"n", n}, {"size", 100}, {"interval", 10}}, i);
        // Measured over the steady part of the 10 s.
        rig.spin([] { return false; }, 2s);
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        rig.spin([] { return false; }, 6s);
        double c1 = cpu_seconds();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        int lost = 0;
        for (int i = 0; i < 4; ++i) {
            json res = wait_result(rig, i, 30s);
            lost += res.is_null() ? n : res["lost"].get<int>();
        }
        std::printf("four peers, 100 frames/s each to their exits, every frame answered\n");
        std::printf("  CPU (user + system): %.1f %% of one core  (frames lost: %d of %d)\n", 100.0 * (c1 - c0) / wall,
                    lost, 4 * n);
        std::printf("  first peer of the run: +%ld kB resident, +%ld threads\n", rss1 - rss0, threads1 - threads0);
        std::printf("  each further peer: %.0f kB resident, %.1f threads\n", (rss4 - rss1) / 3.0,
                    (threads4 - threads1) / 3.0);
    }
    close(gate[1]);
    waitpid(child, nullptr, 0);
    return 0;
}
