#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"

namespace quarnel::log {
namespace {

struct Sink {
    std::mutex mutex;
    bool configured = false;
    Config config;
    int fd = -1;
    std::uint64_t size = 0;
    std::atomic<int> max_level{0};
};

Sink& sink() {
    static Sink* s = new Sink;  // never destroyed: threads may log during exit
    return *s;
}

int open_log(const std::filesystem::path& path, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    return ::open(path.c_str(), flags, 0644);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level, std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level));
    // Messages carry texts from outside (deep links, page commands, peers):
    // none of them may start a line of its own in the log, on standard
    // output or in the log tail that crash reports upload.
    text::append_escaped_controls(line, message);
    return line;
}

std::expected<void, std::string> init(const Config& config) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    s.size = 0;
    if (config.file) {
        const auto& path = *config.file;
        std::error_code ec;
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec)
                return std::unexpected(
                    fmt::format("could not create {}: {}", path.parent_path().string(), ec.message()));
        }
        struct stat st {};
        bool truncate =
            ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= config.max_file_size;
        int fd = open_log(path, truncate);
        if (fd < 0) return std::unexpected(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
        if (::fstat(fd, &st) == 0) s.size = static_cast<std::uint64_t>(st.st_size);
        s.fd = fd;
    }
    s.config = config;
    s.configured = true;
    s.max_level.store(static_cast<int>(config.max_level), std::memory_order_release);
    return {};
}

void reset() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.size = 0;
    s.configured = false;
    s.max_level.store(0, std::memory_order_release);
}

bool enabled(Level level) { return static_cast<int>(level) <= sink().max_level.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::string line = format_line(static_cast<std::int64_t>(std::time(nullptr)), target, level, message);
    line.push_back('\n');

    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (!s.configured) return;
    if (s.config.to_stdout) (void)io::write_all(STDOUT_FILENO, line);
    if (s.fd < 0 || !s.config.file) return;
    if (s.size + line.size() > s.config.max_file_size) {
        // Only one file is kept: the old one goes, a new one starts.
        ::close(s.fd);
        ::unlink(s.config.file->c_str());
        s.fd = open_log(*s.config.file, true);
        s.size = 0;
        if (s.fd < 0) return;
    }
    if (io::write_all(s.fd, line) == 0) s.size += line.size();
}

}  // namespace quarnel::log
