#include "relay/goldsrc.h"

#include <algorithm>
#include <array>

namespace quarnel::relay::agent {

namespace {

constexpr std::int32_t connectionless = -1;
constexpr std::int32_t split = -2;

constexpr std::array<std::uint8_t, 21> server_commands = {'0', '8', '9', 'A', 'B', 'D', 'E', 'F', 'I', 'J', 'a',
                                                          'c', 'd', 'e', 'i', 'j', 'l', 'm', 'n', 'p', 't'};
constexpr std::array<std::uint8_t, 14> page_commands = {'T', 'U', 'V', 'W', 'a', 'b', 'c',
                                                        'd', 'g', 'i', 'j', 'n', 'p', 'r'};

std::int32_t header(ByteView d) {
    std::uint32_t v =
        std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
    return static_cast<std::int32_t>(v);
}

}  // namespace

bool goldsrc_ok(ByteView data, bool from_server, std::uint32_t& hwm, bool& seen) {
    if (data.size() < 4) return false;
    std::int32_t h = header(data);
    if (h == split) return data.size() >= 9;
    if (h == connectionless) {
        if (data.size() == 4) return false;
        const auto& allowed =
            from_server ? std::span<const std::uint8_t>(server_commands) : std::span<const std::uint8_t>(page_commands);
        return std::ranges::find(allowed, data[4]) != allowed.end();
    }
    if (data.size() < 8) return false;
    std::uint32_t s = static_cast<std::uint32_t>(h) & 0x3FFFFFFF;
    if (!seen) {
        hwm = s;
        seen = true;
        return true;
    }
    // In 64 bits: no wrap-around at either end of the window.
    std::int64_t low = std::int64_t(hwm) - 16, high = std::int64_t(hwm) + 256;
    if (s < low || s > high) return false;
    hwm = std::max(hwm, s);
    return true;
}

bool GoldSrcCheck::client(ByteView data) {
    bool ok = goldsrc_ok(data, false, client_hwm, client_seen);
    if (ok && header(data) == connectionless) {
        *this = GoldSrcCheck{};
        open = true;
        return true;
    }
    return ok && open;
}

}  // namespace quarnel::relay::agent
