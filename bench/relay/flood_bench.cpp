// How long work handed to the relay agent's context from another thread (as
// webrtcbin hands over the peers' events) waits while the central service
// floods the agent with texts, and what the ways of keeping the context free
// would cost.
//
//   build/bench/relay_flood_bench [--seconds N] [--modes agent,one,two]
//
// Modes:
//   agent  the relay agent itself (relay::agent::run), as it runs today
//   one    its central connection alone on the agent's context: each text
//          parsed there (the agent's own work for a text it ignores)
//   two    that connection on a context (and thread) of its own, each text
//          handed to the agent's context through a mailbox and parsed there
// For each: how late a no-op handed over every 5 ms ran (p50, p99, max),
// texts handled a second, CPU of the process, and for "two" the longest the
// hand-over queue grew.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

const std::string kText =
    R"({"t":"vol_ice","pc":"nobody","c":{"candidate":"candidate:1 1 udp 1 192.0.2.1 1 typ host"}})";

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

// Hands a no-op to the context every 5 ms for the duration; how late each ran.
void probe(GMainContext* ctx, Clock::duration for_how_long, Figures& f) {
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
    while (outstanding.load() > 0) std::this_thread::sleep_for(1ms);
    f.late_ms = std::move(late);
}

// Keeps the stand-in sending texts as fast as it can until told to stop.
struct Flood {
    testing::CentralStandin& central;
    std::atomic<bool> on{true};
    std::thread thread;
    explicit Flood(testing::CentralStandin& c) : central(c) {
        thread = std::thread([this] {
            while (on.load()) {
                central.flood(kText, 2000);
                central.send(R"({"t":"x"})");  // waits for the job above: the flood stays a few thousand ahead
            }
        });
    }
    void stop() {
        on.store(false);
        thread.join();
    }
};

void report(const char* mode, Figures& f, double seconds, double cpu) {
    auto& v = f.late_ms;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]; };
    std::printf("%-6s  late p50 %7.2f ms  p99 %8.2f ms  max %8.2f ms  (%zu probes)  texts %8.0f/s  cpu %5.2f cores",
                mode, pct(0.5), pct(0.99), v.empty() ? 0.0 : v.back(), v.size(), double(f.texts.load()) / seconds,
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

void run_mode(const std::string& mode, double seconds, platform::App& app) {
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
    Flood flood(central);
    std::this_thread::sleep_for(300ms);
    const double cpu0 = cpu_seconds();
    const long texts0 = f.texts.load();
    probe(agent.ctx, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), f);
    const double cpu = cpu_seconds() - cpu0;
    f.texts.store(f.texts.load() - texts0);
    flood.stop();

    std::sort(idle.late_ms.begin(), idle.late_ms.end());
    std::printf("%-6s  idle: late p50 %.2f ms, max %.2f ms\n", mode.c_str(),
                idle.late_ms.empty() ? 0.0 : idle.late_ms[idle.late_ms.size() / 2],
                idle.late_ms.empty() ? 0.0 : idle.late_ms.back());
    report(mode.c_str(), f, seconds, cpu);

    if (stop) {
        stop->send(true);
        agent.thread.join();
    } else {
        invoke(agent.ctx, [&] {
            client.reset();
            attempt.reset();
            taken.reset();
        });
        if (mode == "two") {
            // The connection lives on the reader's context.
            agent.stop();
            invoke(reader.ctx, [&] {
                client.reset();
                attempt.reset();
            });
            reader.stop();
            return;
        }
        agent.stop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::string modes = "agent,one,two";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--modes")) modes = argv[i + 1];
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
    std::printf("texts of %zu bytes from the central stand-in as fast as it sends them, %.0f s a mode\n", kText.size(),
                seconds);
    std::stringstream ss(modes);
    for (std::string mode; std::getline(ss, mode, ',');) run_mode(mode, seconds, *app);
    return 0;
}
