// What one large incoming WebSocket message costs a client: the stand-in of
// the central service sends a text of N MiB in fragments of F KiB, then a
// short text; a client in a process of its own reads until the short text
// (or the end of the connection) and reports how much its resident memory
// grew, sampled every 2 ms and as the kernel's peak.
//
//   build/bench/websocket_message_bench [--mib N] [--fragment-kib F] [--clients a,b,...]
//
// Clients: "async" (ws::AsyncClient as the relay's central, edge and mirror
// connections set it up), "blocking" (ws::Client as the Steam link sets it
// up), "libsoup" (libsoup's own connection with the frame limit the relay
// used, no gate: how the clients read before the gate).
#include <libsoup/soup.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/websocket.h"
#include "net/websocket_async.h"
#include "support/central_standin.h"
#include "support/process.h"

using namespace quarnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The product's bound for its four connections (the central service's and
// the edges' largest message).
constexpr std::size_t kMaxMessage = 16384;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// The client's side: connects, says "connected" on standard output, reads
// until the marker text, then prints one line of figures.
int run_client(const std::string& kind, const std::string& url) {
    std::atomic<long> sampled{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            long rss = status_kib("VmRSS:");
            if (rss > sampled.load()) sampled.store(rss);
            std::this_thread::sleep_for(2ms);
        }
    });
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    bool got_marker = false, ended = false;
    std::size_t texts = 0, largest = 0;
    long base = 0;
    auto connected = [&] {
        base = status_kib("VmRSS:");
        sampled.store(base);
        std::printf("connected\n");
        std::fflush(stdout);
    };
    auto on_text = [&](std::size_t size) {
        ++texts;
        largest = std::max(largest, size);
        if (size == 5) got_marker = true;  // "after"
    };
    Clock::time_point start;

    std::unique_ptr<ws::AsyncClient> async;
    std::unique_ptr<ws::AsyncClient::Attempt> attempt;
    std::unique_ptr<ws::Client> blocking;
    SoupSession* session = nullptr;
    SoupWebsocketConnection* plain = nullptr;
    if (kind == "async") {
        ws::AsyncOptions o;
        o.max_message = kMaxMessage;
        attempt = ws::AsyncClient::connect(url, o, [&](auto r) {
            if (!r) {
                std::fprintf(stderr, "connect: %s\n", r.error().c_str());
                std::exit(1);
            }
            async = std::move(*r);
            async->set_events({.on_text = [&](std::string t) { on_text(t.size()); },
                               .on_binary = nullptr,
                               .on_ended = [&](const ws::Ended&) { ended = true; }});
        });
        while (!async) g_main_context_iteration(ctx, TRUE);
        connected();
        start = Clock::now();
        while (!got_marker && !ended) g_main_context_iteration(ctx, TRUE);
    } else if (kind == "blocking") {
        ws::Options o;
        o.keepalive = std::chrono::seconds(0);
        o.max_message = kMaxMessage;
        auto c = ws::Client::connect(url, o);
        if (!c) {
            std::fprintf(stderr, "connect: %s\n", c.error().c_str());
            return 1;
        }
        blocking = std::move(*c);
        connected();
        start = Clock::now();
        while (!got_marker) {
            auto m = blocking->read();
            if (!m || m->kind == ws::Message::Kind::Close) {
                ended = true;
                break;
            }
            on_text(m->text.size());
        }
    } else if (kind == "libsoup") {
        session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        soup_session_websocket_connect_async(
            session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* s, GAsyncResult* r, gpointer out) {
                *static_cast<SoupWebsocketConnection**>(out) =
                    soup_session_websocket_connect_finish(SOUP_SESSION(s), r, nullptr);
            },
            &plain);
        g_object_unref(msg);
        while (!plain) g_main_context_iteration(ctx, TRUE);
        soup_websocket_connection_set_max_incoming_payload_size(plain, 16 * 1024 * 1024);
        struct Seen {
            decltype(on_text)* text;
            bool* ended;
        } seen{&on_text, &ended};
        g_signal_connect(plain, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
                             (*static_cast<Seen*>(p)->text)(g_bytes_get_size(b));
                         }),
                         &seen);
        g_signal_connect(
            plain, "closed",
            G_CALLBACK(+[](SoupWebsocketConnection*, gpointer p) { *static_cast<Seen*>(p)->ended = true; }), &seen);
        connected();
        start = Clock::now();
        while (!got_marker && !ended) g_main_context_iteration(ctx, TRUE);
    } else {
        std::fprintf(stderr, "unknown client %s\n", kind.c_str());
        return 2;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sampling.store(false);
    sampler.join();
    long peak = status_kib("VmHWM:");
    std::printf(
        "%-8s  rss before %6ld KiB  sampled peak +%7ld KiB  kernel peak +%7ld KiB  %5.2f s  texts %zu  largest %zu  "
        "%s\n",
        kind.c_str(), base, sampled.load() - base, peak - base, seconds, texts, largest,
        got_marker ? "the connection went on" : "the connection ended");
    std::fflush(stdout);
    return 0;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 64, fragment_kib = 64;
    std::string clients = "libsoup,async,blocking";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--client")) return run_client(argv[i + 1], argv[i + 2]);
        if (!std::strcmp(argv[i], "--mib")) mib = std::strtoul(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--fragment-kib")) fragment_kib = std::strtoul(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--clients")) clients = argv[i + 1];
    }
    std::printf("one text of %zu MiB in fragments of %zu KiB, then a short one; growth of the client's memory\n", mib,
                fragment_kib);
    std::fflush(stdout);
    for (const std::string& kind : split(clients)) {
        testing::CentralStandin central({.then = testing::Act{testing::Act::Nothing}});
        std::string url = "ws://127.0.0.1:" + std::to_string(central.port()) + "/api/social/ws";
        int out[2];
        if (pipe(out) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/proc/self/exe", argv[0], "--client", kind.c_str(), url.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* from = fdopen(out[0], "r");
        char line[512];
        if (!fgets(line, sizeof line, from) || std::strncmp(line, "connected", 9) != 0) {
            std::fprintf(stderr, "%s: the client did not connect\n", kind.c_str());
            return 1;
        }
        const std::size_t fragment = fragment_kib * 1024;
        const std::size_t total = mib * 1024 * 1024;
        const std::string piece(fragment, 'm');
        std::string batch;  // written a MiB or so at a time: one job on the stand-in's thread each
        for (std::size_t at = 0; at < total; at += fragment) {
            bool first = at == 0, last = at + fragment >= total;
            batch += testing::ws_frame(first ? 1 : 0, last, piece);
            if (batch.size() >= 1024 * 1024 || last) {
                central.send_raw(batch);
                batch.clear();
            }
        }
        central.send("after");
        while (fgets(line, sizeof line, from)) std::fputs(line, stdout);
        fclose(from);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return 0;
}
