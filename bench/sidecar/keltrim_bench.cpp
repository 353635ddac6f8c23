// Measures keltrim --stdio against the Steamworks stand-in in test mode:
//   - the sb_connect round trip with a warm child (request frame out, reply
//     frame back), over many requests;
//   - the time from sb_gamedir to the child's "ready" (the supervisor's
//     "child for appid ... ready" line), switching between two games so that
//     every request starts a fresh child (and ends the old one).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "args.h"
#include "transport.h"
#include "wire/frames.h"

extern char** environ;

namespace {

namespace transport = quarnel::keltrim::transport;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "keltrim_bench: %s\n", why.c_str());
    std::exit(1);
}

// keltrim's standard input and output, seen from the benchmark.
struct KeltrimPipes {
    int to;    // keltrim's standard input
    int from;  // keltrim's standard output

    std::expected<size_t, int> read(std::span<uint8_t> into) {
        ssize_t n = ::read(from, into.data(), into.size());
        if (n < 0) return std::unexpected(errno);
        return size_t(n);
    }
    std::expected<void, quarnel::keltrim::BrokerError> write(std::span<const uint8_t> frame) {
        return transport::write_all(to, frame);
    }
};
using Link = transport::Framed<KeltrimPipes>;

void write_frame(Link& link, std::string_view payload) {
    if (!link.send(quarnel::keltrim::args::bytes_of(payload))) die("write to keltrim failed");
}

transport::Bytes read_frame(Link& link) {
    auto frame = link.next_frame();
    if (!frame) {
        // A failed read, as the end of the output; anything else is the frame's fault.
        die(frame.error().kind == quarnel::keltrim::ErrorKind::Io ? "keltrim's output ended"
                                                                  : "bad frame from keltrim");
    }
    if (!*frame) die("keltrim's output ended");
    return std::move(**frame);
}

// Drains keltrim's standard error and counts the "ready" lines.
struct LogWatch {
    std::mutex mutex;
    std::condition_variable cv;
    int ready = 0;
    bool ended = false;

    void run(int fd) {
        std::string pending;
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            size_t nl;
            int found = 0;
            while ((nl = pending.find('\n')) != std::string::npos) {
                if (pending.compare(0, 10, "[keltrim] ") == 0 && pending.find(" ready, steamid ") < nl) ++found;
                pending.erase(0, nl + 1);
            }
            if (found) {
                std::lock_guard lock(mutex);
                ready += found;
                cv.notify_all();
            }
        }
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
    }

    void wait_ready(int count) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready >= count || ended; }) || ready < count) {
            die("no ready line from keltrim");
        }
    }
};

void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, size_t(p * double(us.size())))]; };
    double sum = 0;
    for (double v : us) sum += v;
    std::printf("%-28s n=%-6zu p50=%9.1f us  p99=%9.1f us  mean=%9.1f us  min=%9.1f us  max=%9.1f us\n", what,
                us.size(), pct(0.50), pct(0.99), sum / double(us.size()), us.front(), us.back());
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = KELTRIM_PROGRAM;
    int requests = 5000, spawns = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--requests") {
            requests = std::atoi(argv[i + 1]);
        } else if (flag == "--spawns") {
            spawns = std::atoi(argv[i + 1]);
        } else if (flag == "--program") {
            program = argv[i + 1];
        } else {
            die("usage: keltrim_bench [--requests N] [--spawns N] [--program PATH]");
        }
    }
    if (requests < 1 || spawns < 1) die("counts must be positive");

    char tmpl[] = "/tmp/keltrim-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    const std::filesystem::path tmp = tmpl;
    setenv("KELTRIM_FAKE_STEAM", "1", 1);
    setenv("TMPDIR", tmpl, 1);
    unsetenv("KELTRIM_FAKE_STEAM_TRACE");
    signal(SIGPIPE, SIG_IGN);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string arg0 = program, arg1 = "--stdio";
    char* args[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, args, environ) != 0) die("cannot start " + program);
    close(in[0]);
    close(out[1]);
    close(err[1]);

    LogWatch watch;
    std::thread log_thread([&] { watch.run(err[0]); });
    Link link(KeltrimPipes{in[1], out[0]});

    // Spawn to ready, alternating AppIDs 10 and 80.
    std::vector<double> spawn_us;
    for (int i = 0; i < spawns; ++i) {
        const auto t0 = Clock::now();
        write_frame(link, i % 2 == 0 ? "sb_gamedir cstrike" : "sb_gamedir czero");
        watch.wait_ready(i + 1);
        spawn_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }

    // Warm round trips against the last child.
    std::vector<double> trip_us;
    const int warmup = std::min(100, requests);
    for (int i = 0; i < warmup + requests; ++i) {
        const std::string req = "sb_connect 10.0.0.1:27015 90071996842377216 1 " + std::to_string(i);
        const auto t0 = Clock::now();
        write_frame(link, req);
        if (read_frame(link).size() != quarnel::wire::kConnectHeadSize + 234) die("unexpected reply size");
        if (i >= warmup) trip_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }

    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    log_thread.join();
    close(err[0]);
    close(out[0]);
    std::filesystem::remove_all(tmp);  // with the scratch folder of a child still ending

    report("sb_connect round trip", trip_us);
    report("sb_gamedir to child ready", spawn_us);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
