// One datagram of an exit, copied for the exit's mirror uploader.
#pragma once

#include <cstdint>
#include <vector>

namespace quarnel::relay::agent {

struct MirrorRec {
    std::vector<std::uint8_t> data;
    std::uint64_t time = 0;  // wall-clock milliseconds since 1970 (unix_ms)
    bool from_server = false;
};

}  // namespace quarnel::relay::agent
