// How long work handed to the relay agent's context from another thread (as
// webrtcbin hands over the peers' events) waits while the central service
// floods the agent with texts, and how fast the central connection reads
// them meanwhile.
//
//   build/bench/relay_flood_bench [--seconds N] [--modes agent,one,two]
//                                 [--texts small,bound]
//
// Modes:
//   agent  the relay agent itself (relay::agent::run)
//   one    its central connection alone on the agent's context: each text
//          parsed there (the agent's own work for a text it ignores)
//   two    that connection on a context (and thread) of its own, each text
//          handed to the agent's context through a mailbox and parsed there
// Texts: "small" candidates for a peer the agent does not know (90 bytes), or
// texts at the bound the agent takes (16384 bytes), sent as fast as the
// connection takes them, past libsoup in blocks of about 256 KiB.
// For each: how late a no-op handed over every 5 ms ran (p50, p99, max),
// texts read a second and their megabytes, CPU of the process, and for "two"
// the longest the hand-over queue grew. The agent's reading is timed by a
// {"t":"ready"} at the end of each block, which it answers.
//
// Measured on two cores of a loaded machine (taskset -c 4,5, load average
// 23-34 on 8 cores), 3 s a mode, median of 5 runs taken in turn; before: the
// reader that read on while bytes were waiting, after: at most 16 KiB of the
// stream a turn of the context (net/websocket_gate.h):
//   agent, small:  late p50 1651 ms, p99 3138 ms (the whole flood), 235000
//                  texts/s  ->  p50 0.44 ms, p99 2.96 ms, 209000 texts/s
//   agent, bound:  late p50 1537 ms, p99 3024 ms, 93.4 MB/s  ->  p50 0.10 ms,
//                  p99 2.48 ms, 91.4 MB/s
//   one, small:    270000 -> 318000 texts/s; one, bound: 121 -> 86 MB/s (a
//                  turn of the context for every 16 KiB; about 7 % more CPU
//                  a byte in a profile, lost in the agent's own work a text)
// The spread between runs was about a third either way. Shares of 8, 32 and
// 64 KiB a turn: the agent's p99 with small texts 2.8, 7.7 and 4.6 ms (16
// KiB: 1.7 ms), the connection alone with texts at the bound 74, 86 and 92
// MB/s (16 KiB: 80 MB/s, unbounded 97 MB/s), medians of 8 runs.
// A player's game frames through the agent's exit under this flood
// (tests/relay/central_flood_test.cpp, chromium as the player): before, none
// of 100 came back while it lasted; after, round trip p50 3-17 ms and p99
// 11-76 ms on the loaded machine, as without the flood (p99 11-98 ms); on two
// of its cores at a load average of 40, p99 over 200 ms in 2 runs of 9 (348 ms
// once): stalls of a few frames in a row, which came without the flood too
// (up to 100 ms), longer with the flood taking one of the two cores.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mailbox.h"
#include "config/config.h"
#include "net/websocket_async.h"
#include "platform/app.h"
#include "relay/agent.h"
#include "relay/mod.h"
#include "support/central_standin.h"
#include "support/process.h"

using namespace quarnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSmall =
    R"({"t":"vol_ice","pc":"nobody","c":{"candidate":"candidate:1 1 udp 1 192.0.2.1 1 typ host"}})";

// A candidate text of exactly the bound.
std::string bound_text() {
    std::string head = R"({"t":"vol_ice","pc":"nobody","c":{"candidate":")", tail = R"("}})";
    return head + std::string(relay::agent::kMaxCentralText - head.size() - tail.size(), 'x') + tail;
}

const std::string kMarker = R"({"t":"ready"})";

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs fn on the context, from any thread.
void invoke(GMainContext* ctx, std::function<void()> fn) {
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A thread running a main context of its own until stopped.
struct Loop {
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::thread thread;
    // Runs `first` on the context, then the loop; with `only_first`, first
    // is the loop (it runs the context until it is done).
    void start(std::function<void()> first = nullptr, bool only_first = false) {
        thread = std::thread([this, first, only_first] {
            g_main_context_push_thread_default(ctx);
            if (first) first();
            if (!only_first) g_main_loop_run(loop);
            g_main_context_pop_thread_default(ctx);
        });
    }
    void stop() {
        invoke(ctx, [l = loop] { g_main_loop_quit(l); });
        thread.join();
    }
    ~Loop() {
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
    }
};

struct Figures {
    std::vector<double> late_ms;
    std::atomic<long> texts{0};
    std::atomic<std::size_t> most_queued{0};
};

// Hands a no-op to the context every 5 ms for the duration, then runs
// `after` (which may end what holds the context); how late each ran.
void probe(GMainContext* ctx, Clock::duration for_how_long, Figures& f, const std::function<void()>& after = {}) {
    std::mutex m;
    std::vector<double> late;
    const auto end = Clock::now() + for_how_long;
    std::atomic<int> outstanding{0};
    while (Clock::now() < end) {
        auto sent = Clock::now();
        ++outstanding;
        invoke(ctx, [&, sent] {
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            std::lock_guard l(m);
            late.push_back(ms);
            --outstanding;
        });
        std::this_thread::sleep_for(5ms);
    }
    if (after) after();
    while (outstanding.load() > 0) std::this_thread::sleep_for(1ms);
    f.late_ms = std::move(late);
}

void report(const char* mode, Figures& f, double seconds, double cpu, std::size_t text_size) {
    auto& v = f.late_ms;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]; };
    const double rate = double(f.texts.load()) / seconds;
    std::printf(
        "%-6s  late p50 %7.2f ms  p99 %8.2f ms  max %8.2f ms  (%zu probes)  texts %8.0f/s %6.1f MB/s"
        "  cpu %5.2f cores",
        mode, pct(0.5), pct(0.99), v.empty() ? 0.0 : v.back(), v.size(), rate, rate * double(text_size) / 1e6,
        cpu / seconds);
    if (f.most_queued.load() > 0) std::printf("  queue up to %zu texts", f.most_queued.load());
    std::printf("\n");
    std::fflush(stdout);
}

std::string url_of(const testing::CentralStandin& c) {
    return "ws://127.0.0.1:" + std::to_string(c.port()) + "/api/social/ws";
}

ws::AsyncOptions central_options() {
    ws::AsyncOptions o;
    o.max_message = relay::agent::kMaxCentralText;
    return o;
}

void run_mode(const std::string& mode, const std::string& text, double seconds, platform::App& app) {
    testing::CentralStandin central({.then = testing::Act{testing::Act::Nothing}});
    setenv("VEXA_ORIGIN", central.origin().c_str(), 1);
    Figures f;
    Loop agent;
    std::optional<relay::StopSender> stop;
    std::unique_ptr<ws::AsyncClient> client;
    std::unique_ptr<ws::AsyncClient::Attempt> attempt;
    Loop reader;  // "two" only
    std::optional<mailbox::Sender<std::string>> handover;
    std::optional<mailbox::Receiver<std::string>> taken;
    std::atomic<bool> connected{false};
    std::atomic<std::size_t> queued{0};  // texts handed over and not yet taken ("two")

    auto parse = [&f](const std::string& text) {
        if (text.size() > relay::agent::kMaxCentralText) return;
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object()) f.texts.fetch_add(1);
    };
    auto connect_on = [&](ws::AsyncOptions o, std::function<void(std::string)> on_text) {
        attempt = ws::AsyncClient::connect(url_of(central), o, [&, on_text](auto r) {
            if (!r) {
                std::fprintf(stderr, "%s: %s\n", mode.c_str(), r.error().c_str());
                std::exit(1);
            }
            client = std::move(*r);
            client->set_events({.on_text = on_text, .on_binary = nullptr, .on_ended = nullptr});
            connected.store(true);
        });
    };

    if (mode == "agent") {
        relay::agent::Options o;
        o.ask_visible = [](std::function<void(bool)> answer) { answer(true); };
        auto [tx, rx] = watch::make<bool>(false);
        stop.emplace(std::move(tx));
        auto stats = std::make_shared<relay::RelayStats>();
        auto held = std::make_shared<relay::StopReceiver>(std::move(rx));
        agent.start([&app, held, stats, o] { relay::agent::run(app, "bench-token", std::move(*held), stats, o); },
                    true);
        connected.store(true);
    } else if (mode == "one") {
        agent.start([&] { connect_on(central_options(), parse); });
    } else if (mode == "two") {
        auto [tx, rx] = mailbox::channel<std::string>();
        handover.emplace(std::move(tx));
        auto held = std::make_shared<mailbox::Receiver<std::string>>(std::move(rx));
        agent.start([&, held] {
            taken.emplace(std::move(*held));
            taken->start(agent.ctx, [&](std::string text) {
                --queued;
                parse(text);
            });
        });
        reader.start([&] {
            connect_on(central_options(), [&](std::string text) {
                std::size_t now = ++queued;
                handover->send(std::move(text));
                if (now > f.most_queued.load()) f.most_queued.store(now);
            });
        });
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        std::exit(2);
    }
    if (!testing::wait_until([&] { return connected.load(); }, 20s) ||
        !central.next_of(testing::CentralStandin::Event::Connected, 20s)) {
        std::fprintf(stderr, "%s: no connection\n", mode.c_str());
        std::exit(1);
    }
    std::this_thread::sleep_for(200ms);

    Figures idle;
    probe(agent.ctx, 1s, idle);
    const bool agent_mode = mode == "agent";
    testing::CentralFlood flood(central, text, agent_mode ? std::optional<std::string>(kMarker) : std::nullopt);
    std::this_thread::sleep_for(300ms);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    const std::uint64_t written0 = flood.texts();
    probe(agent.ctx, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), f,
          [&] { flood.stop(); });
    // The texts written meanwhile, read by the moment the relay has read them
    // all: the agent has answered every block's marker, the others have
    // parsed every text.
    const std::uint64_t written = flood.texts();
    Clock::time_point t1{};
    if (agent_mode) {
        std::uint64_t answered = 0;
        while (answered < written / flood.per_block()) {
            auto e = central.next_message("relay_hello", 30s);
            if (!e) break;
            ++answered;
            t1 = e->at;
        }
    } else {
        testing::wait_until([&] { return std::uint64_t(f.texts.load()) >= written; }, 30s, 1ms);
        t1 = Clock::now();
    }
    const double cpu = cpu_seconds() - cpu0;
    f.texts.store(long(written - written0));

    std::sort(idle.late_ms.begin(), idle.late_ms.end());
    std::printf("%-6s  idle: late p50 %.2f ms, max %.2f ms\n", mode.c_str(),
                idle.late_ms.empty() ? 0.0 : idle.late_ms[idle.late_ms.size() / 2],
                idle.late_ms.empty() ? 0.0 : idle.late_ms.back());
    report(mode.c_str(), f, std::chrono::duration<double>(t1 - t0).count(), cpu, text.size());

    if (stop) {
        stop->send(true);
        agent.thread.join();
    } else {
        // The connection goes on the context it lives on ("two": the
        // reader's), before the agent's context lets go of the hand-over.
        Loop& own = mode == "two" ? reader : agent;
        invoke(own.ctx, [&] {
            client.reset();
            attempt.reset();
        });
        if (mode == "two") reader.stop();
        invoke(agent.ctx, [&] { taken.reset(); });
        agent.stop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::string modes = "agent,one,two", kinds = "small,bound";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--modes")) modes = argv[i + 1];
        if (!std::strcmp(argv[i], "--texts")) kinds = argv[i + 1];
    }
    testing::TempDir dir("quarnel-flood-bench");
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    log::Config lc;
    lc.to_stdout = false;
    lc.file = dir.path() / "quarnel.log";
    if (!log::init(lc)) return 1;
    platform::Builder b;
    b.info = config::context().app_info();
    auto app = platform::App::for_tests(std::move(b));
    std::stringstream ks(kinds);
    for (std::string kind; std::getline(ks, kind, ',');) {
        std::string text = kind == "bound" ? bound_text() : kSmall;
        std::printf("texts of %zu bytes from the central stand-in as fast as the relay takes them, %.0f s a mode\n",
                    text.size(), seconds);
        std::stringstream ss(modes);
        for (std::string mode; std::getline(ss, mode, ',');) run_mode(mode, text, seconds, *app);
    }
    return 0;
}
