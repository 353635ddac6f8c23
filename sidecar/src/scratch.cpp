#include "scratch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace quarnel::keltrim::scratch {

namespace {

// splitmix64 over a per-process counter mixed with the clock and the pid:
// fast, not cryptographic, different on every call.
uint32_t random_u32() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = counter.fetch_add(0x9E3779B97F4A7C15ULL) +
                 uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) + (uint64_t(::getpid()) << 32);
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return uint32_t(x >> 16);
}

}  // namespace

std::filesystem::path temp_base() {
    const char* env = std::getenv("TMPDIR");
    std::filesystem::path base = (env && *env) ? std::filesystem::path(env) : std::filesystem::path("/tmp");
    if (base.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec) base = cwd / base;
    }
    return base;
}

std::expected<ScratchDir, BrokerError> ScratchDir::create(std::string_view appid_text) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", random_u32());
    std::filesystem::path path = temp_base() / ("keltrim-" + std::string(appid_text) + "-" + suffix);
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(BrokerError::io_errno(errno));
    return ScratchDir(std::move(path));
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quarnel::keltrim::scratch
