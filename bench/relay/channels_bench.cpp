// Memory and threads around peers whose page opens many data channels of
// other labels (the relay ignores them). Run it through
// bench/relay_channels.sh, which makes the private network namespace:
//   bench/relay_channels.sh [--churn|--cycle] [PEERS] [EXTRA_CHANNELS] [SETTLE_SECONDS]
// One plain peer first, then PEERS peers in a row (default 5), each page
// opening EXTRA_CHANNELS (default 510) channels besides the relay's two;
// each peer is closed by the central service's side and the process then
// left alone for SETTLE_SECONDS (default 30: GLib lets idle pool threads go
// after 15 s, and the connection gives memory back 20 s after its end).
// With --churn each page opens the relay's two channels first, then opens
// the others all at once and closes them again (with --cycle one at a time,
// each closed before the next opens); the peak of the threads and the
// resident memory meanwhile (sampled every 10 ms), the figures once they
// have settled, whether the peer (or a new one, when the relay has ended it)
// still relays, and the figures once that one has ended too.
// After each peer: this process's resident memory, the bytes malloc has
// handed out and not taken back (live memory), and its threads; at the end
// the same after a malloc_trim of our own, with the time it took. A leak
// grows the live memory with every peer; memory that the allocator keeps
// without giving it back to the system grows the resident memory alone.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proc_status.h"
#include "support/peer_rig.h"

using namespace quarnel;
using namespace quarnel::testing;
using quarnel::bench::status_value;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Sample {
    double rss_mb, heap_mb;
    long threads;
};

Sample sample() {
    struct mallinfo2 m = mallinfo2();
    return {status_value("VmRSS") / 1024.0, double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0), status_value("Threads")};
}

void print(const std::string& what, const Sample& s) {
    std::printf("%-32s %8.1f %14.1f %8ld\n", what.c_str(), s.rss_mb, s.heap_mb, s.threads);
    std::fflush(stdout);
}

// The highest threads and resident memory while it lives, sampled on a
// thread of its own.
class Peak {
public:
    Peak()
        : thread_([this] {
              while (!stop_) {
                  threads_ = std::max(threads_.load(), status_value("Threads"));
                  rss_kb_ = std::max(rss_kb_.load(), status_value("VmRSS"));
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~Peak() { stop(); }
    Sample stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        // The sampler itself was one of them.
        return {rss_kb_ / 1024.0, 0, threads_ - 1};
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> threads_{0}, rss_kb_{0};
    std::thread thread_;
};

// One peer whose page opens the relay's two channels and `extra` others,
// until all are open on the page; then the central service closes it.
// `open` is sampled while they are all open.
bool one_peer(PeerRig& rig, int extra, Sample* open = nullptr) {
    auto& p = rig.pages[0];
    p.opened.clear();
    p.closed.clear();
    p.reports.clear();
    p.ctl.clear();
    p.ended.reset();
    json labels = {"vexa-vol", "vexa-vol-ctl"};
    for (int i = 0; i < extra; ++i) labels.push_back("other-" + std::to_string(i));
    if (!rig.start({{"t", "start"}, {"labels", labels}}, false, 0)) return false;
    std::size_t want = labels.size();
    if (!rig.spin([&] { return p.opened.size() == want || p.ended; }, 120s) || p.ended) {
        std::fprintf(stderr, "the page opened %zu of %zu channels%s\n", p.opened.size(), want,
                     p.ended ? ("; the peer ended: " + p.ended->value_or("no reason")).c_str() : "");
        return false;
    }
    if (open) *open = sample();
    rig.close_peer(0);
    if (!rig.spin([&] { return p.ended.has_value(); }, 60s)) {
        std::fprintf(stderr, "the peer did not end\n");
        return false;
    }
    rig.browser().send({{"t", "close_pc"}}, 0);
    return true;
}

// Whether the peer of the page still relays: a control command is answered
// (an exit of no grant is refused).
bool answers(PeerRig& rig) {
    auto& p = rig.pages[0];
    p.ctl.clear();
    rig.ctl_send({{"grant", "none"}, {"t", "open_exit"}});
    return rig.spin([&] { return !p.ctl.empty() || p.ended; }, 20s) && !p.ended;
}

// Closes the peer from the central service's side and the page's
// connection.
bool end_peer(PeerRig& rig) {
    auto& p = rig.pages[0];
    rig.close_peer(0);
    if (!rig.spin([&] { return p.ended.has_value(); }, 60s)) return false;
    rig.browser().send({{"t", "close_pc"}});
    return true;
}

bool start_peer(PeerRig& rig) {
    auto& p = rig.pages[0];
    p.opened.clear();
    p.closed.clear();
    p.ended.reset();
    return rig.start();
}

// One peer whose page opens the relay's two channels, then `extra` others
// and closes them again (or until the peer ends); sampled at the peak, and
// settled. Then the peer, or a new one when it has ended, must still relay;
// sampled settled once that one has ended too.
bool churn_peer(PeerRig& rig, int n, int extra, bool serial, std::chrono::seconds settle) {
    auto& p = rig.pages[0];
    if (!start_peer(rig)) return false;
    std::string peer = "peer " + std::to_string(n);
    print(peer + ", its two channels open", sample());
    Peak peak;
    auto t0 = std::chrono::steady_clock::now();
    rig.browser().send({{"t", "churn"}, {"n", extra}, {"serial", serial}});
    nlohmann::json opened, closed;
    bool done = rig.spin(
        [&] {
            if (opened.is_null()) opened = rig.take_page("churn_open");
            if (closed.is_null()) closed = rig.take_page("churn_closed");
            return !closed.is_null() || p.ended;
        },
        300s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    print(peer + ", peak", peak.stop());
    if (!done) {
        std::fprintf(stderr, "the page's channels did not close\n");
        return false;
    }
    if (p.ended) {
        std::printf("  the peer ended after %.1f s: %s\n", took.count(), p.ended->value_or("no reason").c_str());
        rig.browser().send({{"t", "close_pc"}});
    } else {
        std::printf("  the page: %d of %d channels opened, %d closed, in %.1f s\n", opened.value("open", -1), extra,
                    closed.value("closed", -1), took.count());
    }
    rig.spin([] { return false; }, settle);
    print(peer + ", settled", sample());
    bool again = p.ended.has_value();
    if (again && !start_peer(rig)) return false;
    bool ok = answers(rig);
    std::printf("  %s\n", ok ? (again ? "a new peer relays" : "the peer still relays") : "no peer relays");
    if (!end_peer(rig)) return false;
    rig.spin([] { return false; }, settle);
    print(peer + (again ? ", the new one ended, settled" : ", ended and settled"), sample());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QUARNEL_IN_NETNS")) {
        std::fprintf(stderr, "run this through bench/relay_channels.sh (it needs a private network namespace)\n");
        return 2;
    }
    bool serial = argc > 1 && std::strcmp(argv[1], "--cycle") == 0;
    bool churn = serial || (argc > 1 && std::strcmp(argv[1], "--churn") == 0);
    if (churn) --argc, ++argv;
    int peers = argc > 1 ? std::atoi(argv[1]) : 5;
    int extra = argc > 2 ? std::atoi(argv[2]) : 510;
    auto settle = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 30);

    PeerRig rig(1);
    if (!rig.browser().ready()) {
        std::fprintf(stderr, "the browser did not start\n%s\n", rig.log().c_str());
        return 1;
    }
    std::printf("%-32s %8s %14s %8s\n", "after", "RSS MB", "live heap MB", "threads");
    print("start", sample());
    if (!one_peer(rig, 0)) return 1;
    rig.spin([] { return false; }, settle);
    print("a plain peer", sample());
    for (int i = 1; churn && i <= peers; ++i)
        if (!churn_peer(rig, i, extra, serial, settle)) return 1;
    for (int i = 1; !churn && i <= peers; ++i) {
        Sample open;
        if (!one_peer(rig, extra, &open)) return 1;
        std::string peer = "peer " + std::to_string(i);
        if (i == 1) print(peer + ", its channels open", open);
        print(peer + ", just ended", sample());
        rig.spin([] { return false; }, settle);
        print(peer + ", settled", sample());
    }
    auto t0 = std::chrono::steady_clock::now();
    malloc_trim(0);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    char what[64];
    std::snprintf(what, sizeof what, "malloc_trim (%.1f ms)", took.count());
    print(what, sample());
    return 0;
}
