#include "services/crashlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/url.h"
#include "config/config.h"
#include "services/log_tail.h"

namespace quarnel::crashlog {

std::atomic<const Ctx*> CTX{nullptr};

namespace detail {
// What the fatal-error path needs, made once at set-up so that it only reads
// memory and makes system calls.
struct Prepared {
    std::string dir;
    std::string marker;
    std::string log_path;  // empty: none
    std::string version;
    std::string device;
    std::string build_hash;
    std::string user_agent;
};
}  // namespace detail

namespace {

using detail::Prepared;

constexpr std::string_view kTarget = "quarnel_lib::crashlog";
constexpr std::string_view kOs = "linux";
constexpr std::string_view kUncleanMessage =
    "the previous run ended without a clean exit (killed, a crash the fatal-error hook did not see, or power loss)";
constexpr std::size_t kKeepReports = 20;
constexpr std::size_t kMaxReportBytes = std::size_t{1} << 20;
constexpr auto kMaxAge = std::chrono::seconds(2592000);

std::atomic<const Prepared*> g_prepared{nullptr};
std::atomic<fatal::Hook> g_previous_hook{nullptr};
std::atomic<long> g_report_owner{0};

// Buffers of the fatal-error path: part of the program image, not the heap.
char g_tail_raw[kTailBytes];
char g_tail_text[3 * kTailBytes];
char g_backtrace[64 * 1024];

using Pieces = std::span<const std::string_view>;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The log tail into caller buffers (raw: kTailBytes, text: 3 * kTailBytes);
// only system calls, for the fatal-error path.
std::string_view read_tail(const char* path, char* raw, char* text) {
    if (!path || !*path) return {};
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    off_t start = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kTailBytes)) start = st.st_size - kTailBytes;
    std::size_t got = 0;
    while (got < kTailBytes) {
        ssize_t r = ::pread(fd, raw + got, kTailBytes - got, start + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return tail_text(std::string_view(raw, got), text);
}

// Appends decimal digits of a 128-bit number; gives the length.
std::size_t put_u128(unsigned __int128 v, char* out) {
    char tmp[40];
    std::size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v);
    for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// Buffered writes to a descriptor, with JSON string escaping; no heap.
class FdWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) {}

    void raw(std::string_view s) {
        while (!s.empty()) {
            if (len_ == sizeof buf_) flush();
            std::size_t n = std::min(s.size(), sizeof buf_ - len_);
            std::memcpy(buf_ + len_, s.data(), n);
            len_ += n;
            s.remove_prefix(n);
        }
    }

    // One JSON string made of the pieces; invalid UTF-8 becomes U+FFFD.
    void string(Pieces pieces) {
        raw("\"");
        for (std::string_view piece : pieces) {
            auto* s = reinterpret_cast<const unsigned char*>(piece.data());
            std::size_t n = piece.size();
            std::size_t i = 0;
            while (i < n) {
                unsigned char c = s[i];
                if (c >= 0x80) {
                    text::Utf8Step st = text::utf8_step(piece, i);
                    raw(st.valid ? piece.substr(i, st.len) : kReplacement);
                    i += st.len;
                    continue;
                }
                switch (c) {
                    case '"': raw("\\\""); break;
                    case '\\': raw("\\\\"); break;
                    case '\b': raw("\\b"); break;
                    case '\f': raw("\\f"); break;
                    case '\n': raw("\\n"); break;
                    case '\r': raw("\\r"); break;
                    case '\t': raw("\\t"); break;
                    default:
                        if (c < 0x20) {
                            char esc[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
                            raw(std::string_view(esc, 6));
                        } else {
                            raw(piece.substr(i, 1));
                        }
                }
                ++i;
            }
        }
        raw("\"");
    }

    void string(std::string_view s) { string(Pieces(&s, 1)); }

    // Writes out what is buffered: 0, or the errno of the first write that
    // failed.
    int finish() {
        flush();
        return err_;
    }

private:
    void flush() {
        if (err_ == 0) err_ = io::write_all(fd_, std::string_view(buf_, len_));
        len_ = 0;
    }

    int fd_;
    char buf_[4096];
    std::size_t len_ = 0;
    int err_ = 0;
};

// The report file: the object's keys in ascending order, compact. Only
// system calls, for the fatal-error path. 0 when the report is in place, else
// the errno of the step that failed (ENAMETOOLONG for a path that does not
// fit); a failed report leaves no temporary file behind.
int write_report_file(const Prepared& p, std::string_view file_kind, std::string_view kind, Pieces message,
                      Pieces stack, Pieces full_dump) {
    char final_path[PATH_MAX + 64];
    char tmp_path[PATH_MAX + 64];
    char ms[40];
    std::size_t ms_len = put_u128(now_ms(), ms);
    std::size_t need = p.dir.size() + 1 + ms_len + 1 + file_kind.size() + sizeof ".json.tmp";
    if (need > sizeof final_path) return ENAMETOOLONG;
    std::size_t n = 0;
    auto add = [&](std::string_view s) {
        std::memcpy(final_path + n, s.data(), s.size());
        n += s.size();
    };
    add(p.dir);
    add("/");
    add(std::string_view(ms, ms_len));
    add("-");
    add(file_kind);
    add(".json");
    final_path[n] = '\0';
    std::memcpy(tmp_path, final_path, n);
    std::memcpy(tmp_path + n, ".tmp", sizeof ".tmp");

    int fd = ::open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    FdWriter w(fd);
    const std::string_view url[] = {"app://", kOs};
    w.raw("{\"build_hash\":");
    w.string(p.build_hash);
    w.raw(",\"full_dump\":");
    w.string(full_dump);
    w.raw(",\"kind\":");
    w.string(kind);
    w.raw(",\"message\":");
    w.string(message);
    w.raw(",\"stack\":");
    w.string(stack);
    w.raw(",\"url\":");
    w.string(Pieces(url));
    w.raw(",\"user_agent\":");
    w.string(p.user_agent);
    w.raw("}");
    int err = w.finish();
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp_path, final_path) != 0) err = errno;
    // A full disk must not leave a cut report behind for the next start.
    if (err != 0) ::unlink(tmp_path);
    return err;
}

// Markers of the frames a report leaves out at the top of its backtrace.
constexpr std::string_view kMarkers[] = {
    "quarnel::fatal::",  // the capture, the hook chain, the signal and terminate handlers
    "crashlog::",        // the crash log itself
    "std::terminate",    // the C++ runtime's fatal-error entry point...
    "__cxxabiv1::",      // ...and its internals
    "__cxa_",            // throw, rethrow and the terminate call of the ABI runtime
    "_Unwind_",          // the unwinder's entry points
};

bool is_frame_header(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i > digits && i < line.size() && line[i] == ':';
}

// The C++ runtime's libraries export only their entry points: their
// internal functions appear without a name, and count as its machinery.
constexpr std::string_view kRuntimeLibraries[] = {"/libstdc++.so", "/libgcc_s.so"};

bool has_marker(std::string_view line) {
    for (std::string_view m : kMarkers) {
        if (line.find(m) != std::string_view::npos) return true;
    }
    if (auto unnamed = line.find(": ??? ["); unnamed != std::string_view::npos && is_frame_header(line)) {
        for (std::string_view lib : kRuntimeLibraries) {
            if (line.find(lib, unnamed) != std::string_view::npos) return true;
        }
    }
    return false;
}

// Where the kept frames of a "\n"-separated backtrace begin. A header line
// starts a frame; so does the first line, header or not; other lines belong
// to the frame before them.
std::size_t filter_start(std::string_view text) {
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
        std::size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if ((first || is_frame_header(line)) && !has_marker(line)) return pos;
        if (eol == std::string_view::npos) return 0;  // every frame is machinery: keep them all
        pos = eol + 1;
    }
}

bool lock_report() {
    long self = static_cast<long>(::syscall(SYS_gettid));
    for (int i = 0; i < 500; ++i) {
        long expected = 0;
        if (g_report_owner.compare_exchange_strong(expected, self)) return true;
        struct timespec ts {
            0, 10 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    return false;  // another thread's report is stuck; give up on this one
}

// Why a file of the crash directory is not read.
enum class Refusal { Unreadable, Link, NotRegular, NotOwned, TooLarge };

std::string_view refusal_text(Refusal r) {
    switch (r) {
        case Refusal::Unreadable: return "it cannot be read";
        case Refusal::Link: return "it is a link";
        case Refusal::NotRegular: return "it is not a regular file";
        case Refusal::NotOwned: return "it belongs to another user";
        case Refusal::TooLarge: return "it is larger than a report can be";
    }
    return "";
}

struct OwnFile {
    std::string data;
    std::chrono::system_clock::time_point mtime;
};

// A file the crash log itself wrote: a regular file of this user with no
// other name (neither a symbolic nor a hard link to something else), read
// through the descriptor that was checked, at most `cap` bytes.
std::expected<OwnFile, Refusal> read_own_file(const std::filesystem::path& path, std::size_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno == ELOOP ? Refusal::Link : Refusal::Unreadable);
    auto refuse = [fd](Refusal r) {
        ::close(fd);
        return std::unexpected(r);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(Refusal::Unreadable);
    if (!S_ISREG(st.st_mode)) return refuse(Refusal::NotRegular);
    if (st.st_uid != ::geteuid()) return refuse(Refusal::NotOwned);
    if (st.st_nlink != 1) return refuse(Refusal::Link);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) return refuse(Refusal::TooLarge);
    OwnFile file;
    file.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(Refusal::Unreadable);
        if (n == 0) break;
        // It may have grown since it was checked.
        if (file.data.size() + static_cast<std::size_t>(n) > cap) return refuse(Refusal::TooLarge);
        file.data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return file;
}

// Writes a fresh file in place of whatever had the name (a link there is
// replaced, not followed).
void write_small_file(const std::string& path, std::string_view text) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)io::write_all(fd, text);
    ::close(fd);
}

}  // namespace

// The fatal-error hook and what it calls keep external linkage, so that the
// report's own frames carry their names and the filter can leave them out.
namespace detail {

void report_failure(const Prepared& p, const fatal::Failure& failure) {
    char line[24], column[24];
    std::string_view message[8];
    std::size_t m = 0;
    message[m++] = "panicked at ";
    if (failure.location) {
        message[m++] = failure.location->file;
        message[m++] = ":";
        message[m++] = std::string_view(line, put_u128(failure.location->line, line));
        message[m++] = ":";
        message[m++] = std::string_view(column, put_u128(failure.location->column, column));
    } else {
        message[m++] = "<unknown location>";
    }
    message[m++] = ": ";
    message[m++] = failure.payload.value_or("<non-string panic payload>");
    Pieces msg(message, m);

    void* frames[128];
    int n = fatal::capture_backtrace(frames, 128, failure.pc);
    bool exact_first = failure.pc && n > 0 && frames[0] == failure.pc;
    // Full demangling allocates: only outside a signal handler.
    std::size_t len =
        fatal::render_backtrace(frames, n, exact_first, failure.signal == 0, g_backtrace, sizeof g_backtrace);
    std::string_view rendered(g_backtrace, len);
    std::string_view stack = rendered.substr(filter_start(rendered));

    std::string_view tail = read_tail(p.log_path.c_str(), g_tail_raw, g_tail_text);

    std::string_view full[32];
    std::size_t f = 0;
    for (std::string_view s : {std::string_view("Quarnel "), std::string_view(p.version), std::string_view(" ("), kOs,
                               std::string_view(")\ndevice: "), std::string_view(p.device),
                               std::string_view("\nthread: "), failure.thread, std::string_view("\n")}) {
        full[f++] = s;
    }
    for (std::string_view s : msg) full[f++] = s;
    full[f++] = "\n\nbacktrace:\n";
    full[f++] = stack;
    full[f++] = "\n\n--------- log tail\n";
    full[f++] = tail;

    if (int err = write_report_file(p, "panic", "native_panic", msg, Pieces(&stack, 1), Pieces(full, f)); err != 0) {
        // No logging here (it allocates): a plain line on the error output.
        const char* why = strerrordesc_np(err);
        std::string_view line[] = {"the crash report could not be written: ", why ? why : "unknown error", "\n"};
        for (std::string_view piece : line) (void)io::write_all(2, piece);
    }
    // The run has its report: the next start must not report it again.
    ::unlink(p.marker.c_str());
}

void on_fatal(const fatal::Failure& failure) {
    if (const Prepared* p = g_prepared.load(std::memory_order_acquire); p && lock_report()) {
        report_failure(*p, failure);
        g_report_owner.store(0);
    }
    if (fatal::Hook previous = g_previous_hook.load()) previous(failure);
}

}  // namespace detail

std::optional<std::filesystem::path> crash_dir() {
    if (const char* v = std::getenv("VEXA_CRASH_DIR"); v && *v) return std::filesystem::path(v);
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        base = x;
    } else if (const char* h = std::getenv("HOME")) {
        base = std::filesystem::path(h) / ".local/share";
    } else {
        return std::nullopt;
    }
    return base / "net.quarnel.client" / "crash-reports";
}

std::optional<std::filesystem::path> log_path_for(const std::filesystem::path& dir) {
    // The parent as a path's components give it: trailing slashes do not
    // count, and the root or an empty path has none.
    std::string s = dir.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::filesystem::path p(s);
    if (s.empty() || p == p.root_path()) return std::nullopt;
    return p.parent_path() / "logs" / "quarnel.log";
}

std::string device() {
    std::string d = "linux x86_64";
    if (const char* v = std::getenv("VEXA_DEVICE"); v && *v && text::is_valid_utf8(v)) {
        d += "; ";
        d += v;
    }
    return d;
}

std::string log_tail(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::vector<char> raw(kTailBytes), text(3 * kTailBytes);
    return std::string(read_tail(path->c_str(), raw.data(), text.data()));
}

unsigned __int128 now_ms() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<unsigned __int128>(ts.tv_sec) * 1000 + static_cast<unsigned __int128>(ts.tv_nsec / 1000000);
}

std::string format_ms(unsigned __int128 ms) {
    char buf[40];
    return std::string(buf, put_u128(ms, buf));
}

void write_report(std::string_view file_kind, std::string_view kind, std::string_view message, std::string_view stack,
                  std::string_view full_dump) {
    const Prepared* p = g_prepared.load(std::memory_order_acquire);
    if (!p) return;
    if (int err = write_report_file(*p, file_kind, kind, Pieces(&message, 1), Pieces(&stack, 1), Pieces(&full_dump, 1));
        err != 0)
        log::warn(kTarget, "the {} report could not be written in {}: {}", file_kind, p->dir, std::strerror(err));
}

std::string filter_backtrace(std::string_view backtrace) {
    // Lines as they read: "\n" ends one, a "\r" before it does not count, a
    // final line break makes no empty line.
    std::string text(backtrace);
    std::string_view lines = last_lines(text.data(), text.size(), SIZE_MAX);
    return std::string(lines.substr(filter_start(lines)));
}

void init(const std::string& version) {
    if (CTX.load()) return;
    auto dir = crash_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec || !std::filesystem::is_directory(*dir, ec)) return;

    auto* ctx = new Ctx{*dir, version, log_path_for(*dir)};
    auto* p = new Prepared;
    p->dir = dir->string();
    p->marker = (*dir / "running").string();
    p->log_path = ctx->log_path ? ctx->log_path->string() : std::string();
    p->version = version;
    p->device = device();
    p->build_hash = std::string(kOs) + " " + version;
    p->user_agent = "Quarnel/" + version + " (" + p->device + ")";
    g_prepared.store(p, std::memory_order_release);
    CTX.store(ctx, std::memory_order_release);

    g_previous_hook.store(fatal::set_hook(&detail::on_fatal));
    fatal::install_handlers();
}

void init_running() {
    const Ctx* ctx = CTX.load(std::memory_order_acquire);
    const Prepared* p = g_prepared.load(std::memory_order_acquire);
    if (!ctx || !p) return;

    // The tail is read now, before logging starts for this run (which may
    // start the log file afresh), so it is the previous run's.
    if (auto marker = read_own_file(p->marker, kMaxReportBytes); marker && text::is_valid_utf8(marker->data)) {
        std::string full =
            fmt::format("Quarnel {} ({})\ndevice: {}\nprevious run: {}\n\n--------- log tail of the previous run\n{}",
                        p->version, kOs, p->device, text::trim(marker->data), log_tail(ctx->log_path));
        write_report("exit", "native_exit", kUncleanMessage, "", full);
    }

    write_small_file(p->marker,
                     fmt::format("version {} started {} pid {}", p->version, format_ms(now_ms()), ::getpid()));
}

void start_upload() {
    if (!CTX.load(std::memory_order_acquire)) return;
    if (auto t = thread::spawn("vexa-crash-upload", [] { upload_pending(); })) t->detach();
}

void clean_exit() {
    if (const Prepared* p = g_prepared.load(std::memory_order_acquire)) ::unlink(p->marker.c_str());
}

std::expected<std::uint16_t, std::string> post_report(std::string_view url_text, std::string_view body,
                                                      const PostOptions& options) {
    auto url = Url::parse(url_text);
    if (!url) return std::unexpected(url.error());
    if (!url->host() || url->host()->empty()) return std::unexpected(std::string("no host"));
    if (!url->port_or_default()) return std::unexpected(std::string("no port"));

    auto client = http::Client::create(options);
    if (!client) return std::unexpected(client.error().message);
    http::Request request;
    request.method = "POST";
    request.url = std::string(url_text);
    request.headers = {{"Content-Type", "application/json"},
                       {"Content-Length", ""},
                       {"User-Agent", "Quarnel-crash-reporter"},
                       {"Connection", "close"}};
    request.body = std::string(body);
    auto response = (*client)->send(request);
    if (!response) {
        // The client reads the whole head and does not hand over what it
        // could not read as one.
        if (response.error().kind == http::ErrorKind::BadResponse)
            return std::unexpected("no status line in the response: " + response.error().message);
        return std::unexpected(response.error().message);
    }
    return response->status;
}

void upload_pass(const std::filesystem::path& dir, std::string_view url, const PostOptions& options) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::filesystem::path> files;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    if (files.size() > kKeepReports) {
        std::size_t drop = files.size() - kKeepReports;
        for (std::size_t i = 0; i < drop; ++i) std::filesystem::remove(files[i], ec);
        files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    for (const auto& file : files) {
        auto report = read_own_file(file, kMaxReportBytes);
        if (!report) {
            if (report.error() == Refusal::TooLarge) {
                std::filesystem::remove(file, ec);
                log::warn(kTarget, "crash report {} deleted unsent: {}", file.string(), refusal_text(report.error()));
            } else {
                log::warn(kTarget, "crash report {} skipped: {}", file.string(), refusal_text(report.error()));
            }
            continue;
        }
        if (std::chrono::system_clock::now() - report->mtime > kMaxAge) {
            std::filesystem::remove(file, ec);
            continue;
        }
        auto status = post_report(url, report->data, options);
        if (!status) {
            log::warn(kTarget, "crash report upload failed ({}); kept for the next start", status.error());
            return;
        }
        std::uint16_t s = *status;
        if ((s >= 200 && s <= 299) || (s >= 400 && s <= 499 && s != 429)) {
            log::info(kTarget, "crash report {} sent ({})", file.string(), s);
            std::filesystem::remove(file, ec);
        } else {
            log::warn(kTarget, "crash report {} not accepted ({}); kept for the next start", file.string(), s);
            return;
        }
    }
}

void upload_pending() {
    const Ctx* ctx = CTX.load(std::memory_order_acquire);
    if (!ctx) return;
    upload_pass(ctx->dir, config::origin() + "/api/crash-logs");
}

}  // namespace quarnel::crashlog
