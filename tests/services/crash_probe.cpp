// Sets the crash log up as the client does, leaves a line in the log file,
// prints "probe ready" and then ends the way its argument says:
//   clean            clean exit
//   wait             waits to be killed
//   throw-in-thread  a C++ exception escapes a std::thread named "probe-worker"
//   segv             a null write on the main thread, with allocation forbidden
//   segv-thread      a null write in a thread named "probe-segv"
//   fail             fatal::fail
//   overflow         unbounded recursion on the main thread
//   abort            std::abort
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fatal.h"
#include "base/log.h"
#include "base/thread.h"
#include "services/crashlog.h"

// Allocation on a thread that forbade it ends the probe with status 99: the
// crash path must not touch the heap.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

thread_local bool t_no_heap = false;

static void heap_used(const char* what) {
    static const char msg[] = "probe: heap used while handling the crash: ";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, "\n", 1);
    _exit(99);
}

extern "C" void* malloc(size_t n) {
    if (t_no_heap) heap_used("malloc");
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (t_no_heap) heap_used("calloc");
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    if (t_no_heap) heap_used("realloc");
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    if (t_no_heap && p) heap_used("free");
    __libc_free(p);
}

volatile int* volatile g_null = nullptr;

__attribute__((noinline)) void probe_segv_here() {
    *g_null = 1;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void probe_throw_here() { throw std::runtime_error("probe: boom"); }

__attribute__((noinline)) void probe_fail_here() { quarnel::fatal::fail("probe: invariant broken"); }

#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int probe_recurse(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    return probe_recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) void probe_abort_here() { std::abort(); }

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    quarnel::crashlog::init("1.41.1+4");
    quarnel::crashlog::init_running();
    if (const auto* ctx = quarnel::crashlog::CTX.load(); ctx && ctx->log_path) {
        quarnel::log::Config cfg;
        cfg.to_stdout = false;
        cfg.file = *ctx->log_path;
        (void)quarnel::log::init(cfg);
    }
    quarnel::crashlog::start_upload();
    quarnel::log::info("probe", "probe log line ({})", mode);
    std::printf("probe ready\n");
    std::fflush(stdout);

    if (mode == "clean") {
        quarnel::crashlog::clean_exit();
        std::_Exit(0);
    } else if (mode == "wait") {
        for (;;) pause();
    } else if (mode == "throw-in-thread") {
        std::thread t([] {
            quarnel::thread::set_current_name("probe-worker");
            probe_throw_here();
        });
        t.join();
    } else if (mode == "segv") {
        t_no_heap = true;
        probe_segv_here();
    } else if (mode == "segv-thread") {
        auto t = quarnel::thread::spawn("probe-segv", [] {
            t_no_heap = true;
            probe_segv_here();
        });
        if (t) t->join();
    } else if (mode == "fail") {
        probe_fail_here();
    } else if (mode == "overflow") {
        t_no_heap = true;
        return probe_recurse(0);
    } else if (mode == "abort") {
        probe_abort_here();
    }
    std::fprintf(stderr, "probe: unknown mode or no failure: %s\n", mode.c_str());
    return 2;
}
