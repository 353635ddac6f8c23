// Round trip of a Steam ticket request through the client's link, measured
// on the central stand-in's own thread: the moment steam_ticket_req is handed
// to its socket to the moment steam_ticket_res arrives. The link runs
// in-process with the real keltrim (simulated Steam) and a warm child.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "platform/app.h"
#include "steam/steam.h"
#include "support/central_standin.h"
#include "support/process.h"

using namespace quarnel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    int requests = 3000, warmup = 200;
    std::string program = KELTRIM_PROGRAM;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--warmup")) warmup = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--program")) program = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    testing::TempDir dir("quarnel-steam-bench");
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("VEXA_KELTRIM", program.c_str(), 1);
    setenv("KELTRIM_FAKE_STEAM", "1", 1);
    setenv("TMPDIR", dir.path().c_str(), 1);  // the children's scratch folders
    log::Config lc;
    lc.to_stdout = false;
    lc.file = dir.path() / "quarnel.log";
    if (!log::init(lc)) return 1;

    testing::CentralStandin central({.then = testing::Act{testing::Act::Ready}});
    setenv("VEXA_ORIGIN", central.origin().c_str(), 1);
    platform::Builder b;
    b.info = config::context().app_info();
    auto app = platform::App::for_tests(std::move(b));
    steam::pair(*app, "bench-pairing-token");
    if (!central.next_message("auth", 20s)) {
        std::fprintf(stderr, "no authentication arrived\n");
        return 1;
    }

    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < warmup + requests; ++i) {
        std::string req = R"({"t":"steam_ticket_req","id":"b)" + std::to_string(i) +
                          R"(","server":"192.0.2.9:27015","challenge":)" + std::to_string(i) +
                          R"(,"steamid":"90071992547409920","secure":1,"gamedir":"cstrike"})";
        auto sent = central.send(req);
        auto res = central.next_message("steam_ticket_res", 10s);
        if (!res || res->text.find("\"ticket\"") == std::string::npos) {
            std::fprintf(stderr, "request %d failed: %s\n", i, res ? res->text.c_str() : "no answer");
            return 1;
        }
        if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(res->at - sent).count());
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) {
        return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
    };
    double mean = 0;
    for (double v : us) mean += v;
    mean /= static_cast<double>(us.size());
    std::printf("steam_ticket_req -> steam_ticket_res, %zu requests (warm child, %d warm-up)\n", us.size(), warmup);
    std::printf("  p50 %.0f us  p90 %.0f us  p99 %.0f us  max %.0f us  mean %.0f us\n", pct(0.50), pct(0.90), pct(0.99),
                us.back(), mean);
    // The figure is reported, not judged: on a loaded machine the p99 moves
    // with everything else that runs there.
    std::printf("  p99 %s the 2000 us aim\n", pct(0.99) <= 2000.0 ? "within" : "over");
    std::fflush(stdout);
    std::_Exit(0);
}
