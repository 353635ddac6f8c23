#include "base/fatal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "base/io.h"

namespace quarnel::fatal {
namespace {

std::atomic<Hook> g_hook{&default_hook};

// Thread-local state the signal path reads: trivially constructible and
// destructible, so reading it never runs an initialiser.
thread_local int t_depth = 0;  // > 0 once this thread is ending on a fatal error
thread_local char t_name[64];
thread_local unsigned char t_name_len = 0;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_prev_action[NSIG];
std::terminate_handler g_prev_terminate = nullptr;
std::atomic<bool> g_installed{false};

constexpr std::size_t kAltStackSize = 256 * 1024;

struct AltStack {
    void* base = nullptr;
    std::size_t size = 0;
    ~AltStack() {
        if (!base) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(base, size);
    }
};
thread_local AltStack t_alt;  // touched only by prepare_thread

// Appends to a fixed buffer, dropping what does not fit.
struct Buf {
    char* p;
    std::size_t cap;
    std::size_t len = 0;
    void put(std::string_view s) {
        std::size_t n = s.size() < cap - len ? s.size() : cap - len;
        std::memcpy(p + len, s.data(), n);
        len += n;
    }
    void put(char c) {
        if (len < cap) p[len++] = c;
    }
    void put_dec(std::uint64_t v, int width = 0) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        for (int i = n; i < width; ++i) put(' ');
        while (n) put(tmp[--n]);
    }
    void put_hex(std::uint64_t v) {
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (n) put(tmp[--n]);
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The machinery below keeps external linkage, so that its frames carry their
// names in backtraces and the crash log can leave them out.
namespace detail {

void run_hook(const Failure& failure) {
    if (Hook h = g_hook.load()) h(failure);
}

// Ends the process the way the signal would have without us: the handler we
// replaced first, then the default action.
void chain_signal(int sig, siginfo_t* info, void* uc) {
    const struct sigaction& prev = g_prev_action[sig];
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) prev.sa_sigaction(sig, info, uc);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Blocked while this handler runs; delivered, with the default action,
    // as soon as it returns (a faulting instruction would fault again).
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

void on_signal(int sig, siginfo_t* info, void* uc) {
    int saved_errno = errno;
    if (t_depth++ == 0) {
        Failure failure;
        const char* descr = sigdescr_np(sig);
        failure.payload = std::string_view(descr ? descr : "fatal signal");
        failure.thread = current_thread_name();
        failure.signal = sig;
        if (uc) {
            failure.pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
        }
        run_hook(failure);
    }
    chain_signal(sig, info, uc);
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    if (t_depth++ == 0) {
        Failure failure;
        failure.thread = current_thread_name();
        // The exception object lives as long as this pointer, so what() needs
        // no copy.
        std::exception_ptr current = std::current_exception();
        if (current) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                failure.payload = std::string_view(e.what());
            } catch (const std::string& s) {
                failure.payload = std::string_view(s);
            } catch (const char* s) {
                if (s) failure.payload = std::string_view(s);
            } catch (...) {}
        }
        run_hook(failure);
    }
    if (g_prev_terminate) g_prev_terminate();
    std::abort();
}

}  // namespace detail

void default_hook(const Failure& failure) {
    char buf[64];
    (void)io::write_all(2, "thread '");
    (void)io::write_all(2, failure.thread);
    (void)io::write_all(2, "' panicked at ");
    if (failure.location) {
        Buf b{buf, sizeof buf};
        b.put(':');
        b.put_dec(failure.location->line);
        b.put(':');
        b.put_dec(failure.location->column);
        (void)io::write_all(2, failure.location->file);
        (void)io::write_all(2, std::string_view(buf, b.len));
    } else {
        (void)io::write_all(2, "<unknown location>");
    }
    (void)io::write_all(2, ":\n");
    (void)io::write_all(2, failure.payload.value_or("<non-string panic payload>"));
    (void)io::write_all(2, "\n");
}

Hook set_hook(Hook hook) { return g_hook.exchange(hook); }

void raise(const Failure& failure) {
    // A failure inside the hook itself goes straight to the abort.
    if (t_depth++ == 0) detail::run_hook(failure);
    std::abort();
}

void fail(std::string_view message, std::source_location where) {
    Failure failure{message, Location{where.file_name(), where.line(), where.column()}, current_thread_name()};
    raise(failure);
}

void note_thread_name(std::string_view name) noexcept {
    std::size_t n = name.size() < sizeof t_name ? name.size() : sizeof t_name;
    std::memcpy(t_name, name.data(), n);
    t_name_len = static_cast<unsigned char>(n);
}

std::string_view current_thread_name() noexcept {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    if (t_name_len) return std::string_view(t_name, t_name_len);
    return "<unnamed>";
}

void prepare_thread() {
    if (t_alt.base) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp) return;
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t total = kAltStackSize + page;
    void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) return;
    // A guard page below the stack: running off its end faults instead of
    // writing over whatever lies there.
    mprotect(mem, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, total);
        return;
    }
    t_alt.base = mem;
    t_alt.size = total;
}

__attribute__((noinline)) int capture_backtrace(void** frames, int max, const void* from) noexcept {
    constexpr int kRaw = 256;
    void* raw[kRaw];
    int n = ::backtrace(raw, kRaw);
    int start = 0;
    if (from) {
        for (int i = 0; i < n; ++i) {
            if (raw[i] == from) {
                start = i;
                break;
            }
        }
    }
    int count = 0;
    for (int i = start; i < n && count < max; ++i) frames[count++] = raw[i];
    return count;
}

std::size_t demangle_simple(std::string_view m, char* out, std::size_t cap) noexcept {
    Buf b{out, cap};
    auto unchanged = [&] {
        b.len = 0;
        b.put(m);
        return b.len;
    };
    if (!m.starts_with("_Z")) return unchanged();
    std::size_t i = 2;
    const std::size_t n = m.size();
    if (i < n && m[i] == 'L') ++i;  // internal linkage
    bool nested = false;
    if (i < n && m[i] == 'N') {
        nested = true;
        ++i;
        while (i < n && (m[i] == 'r' || m[i] == 'V' || m[i] == 'K' || m[i] == 'R' || m[i] == 'O')) ++i;
    }
    int parts = 0;
    std::string_view last;
    auto separator = [&] {
        if (parts++) b.put("::");
    };
    while (i < n) {
        char c = m[i];
        if (c == 'S' && i + 1 < n && m[i + 1] == 't' && parts == 0) {
            separator();
            b.put("std");
            i += 2;
            continue;
        }
        if (is_digit(c)) {
            std::size_t len = 0;
            while (i < n && is_digit(m[i])) {
                len = len * 10 + static_cast<std::size_t>(m[i] - '0');
                if (len > n) return unchanged();
                ++i;
            }
            if (len == 0 || i + len > n) return unchanged();
            std::string_view id = m.substr(i, len);
            i += len;
            separator();
            b.put(id == "_GLOBAL__N_1" ? std::string_view("(anonymous namespace)") : id);
            last = id;
            while (i < n && m[i] == 'B') {  // ABI tag, e.g. B5cxx11
                ++i;
                std::size_t tag = 0;
                while (i < n && is_digit(m[i])) tag = tag * 10 + static_cast<std::size_t>(m[i++] - '0');
                if (tag > n - i) return unchanged();
                i += tag;
            }
            if (!nested) break;
            continue;
        }
        if (nested && parts > 0 && i + 1 < n && c == 'C' && m[i + 1] >= '1' && m[i + 1] <= '5') {
            separator();
            b.put(last);
            i += 2;
            continue;
        }
        if (nested && parts > 0 && i + 1 < n && c == 'D' && m[i + 1] >= '0' && m[i + 1] <= '5') {
            separator();
            b.put('~');
            b.put(last);
            i += 2;
            continue;
        }
        if (c == 'I' && parts > 0) b.put("<...>");
        break;
    }
    if (parts == 0) return unchanged();
    return b.len;
}

std::size_t render_backtrace(void* const* frames, int n, bool exact_first, bool full_demangle, char* buf,
                             std::size_t cap) noexcept {
    Buf b{buf, cap};
    for (int i = 0; i < n; ++i) {
        if (i) b.put('\n');
        b.put_dec(static_cast<std::uint64_t>(i), 4);
        b.put(": ");
        auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        // A return address points after the call; the call itself is what
        // names the frame (it may be the last instruction of its function).
        std::uintptr_t lookup = (i == 0 && exact_first) || addr == 0 ? addr : addr - 1;
        Dl_info info{};
        bool found = addr != 0 && dladdr(reinterpret_cast<void*>(lookup), &info) != 0;
        if (found && info.dli_sname && info.dli_saddr) {
            std::string_view name(info.dli_sname);
            bool written = false;
            if (full_demangle && name.starts_with("_Z")) {
                int status = 0;
                if (char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status)) {
                    b.put(std::string_view(d));
                    std::free(d);
                    written = true;
                }
            }
            if (!written) {
                char tmp[1024];
                b.put(std::string_view(tmp, demangle_simple(name, tmp, sizeof tmp)));
            }
            b.put("+0x");
            b.put_hex(addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        } else {
            b.put("???");
        }
        b.put(" [");
        if (found && info.dli_fname && *info.dli_fname) {
            b.put(std::string_view(info.dli_fname));
            b.put("+0x");
            b.put_hex(addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        } else {
            b.put("0x");
            b.put_hex(addr);
        }
        b.put(']');
    }
    return b.len;
}

void install_handlers() {
    if (g_installed.exchange(true)) return;
    prepare_thread();

    // Everything the signal path calls is loaded and bound now: the first
    // backtrace() loads the unwinder library, which would allocate.
    {
        void* frames[8];
        int n = capture_backtrace(frames, 8, nullptr);
        char text[2048];
        render_backtrace(frames, n, false, false, text, sizeof text);
        (void)sigdescr_np(SIGSEGV);
        (void)current_thread_name();
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
    }

    g_prev_terminate = std::set_terminate(&detail::on_terminate);
    for (int sig : kSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = &detail::on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(sig, &sa, &g_prev_action[sig]);
    }
}

}  // namespace quarnel::fatal
