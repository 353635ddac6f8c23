// What /proc/self/status says of this process, for the relay's benchmarks.
#pragma once

#include <fstream>
#include <string>

namespace quarnel::bench {

// A field of /proc/self/status as a number ("VmRSS" in kB, "Threads"); 0 when
// it is not there.
inline long status_value(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return 0;
}

}  // namespace quarnel::bench
