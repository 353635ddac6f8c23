// The byte budget that every peer and mirror upload of one agent run shares:
// at most 250000 bytes per one-second window. A window begins at the first
// take that comes a second or more after the previous one began; a refused
// take still counts, so once a window has gone over the limit every further
// take in it is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace quarnel::relay::agent {

class Budget {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();
    static constexpr std::uint64_t limit = 250000;

    // `now` is the monotonic clock (tests give their own).
    explicit Budget(Now now = &Clock::now);
    Budget(const Budget&) = delete;

    // Charges n bytes; true when they may be relayed. Any thread.
    bool take(std::uint64_t n);

private:
    Now now_;
    std::mutex mutex_;
    Clock::time_point window_start_;
    std::atomic<std::uint64_t> used_{0};
};

}  // namespace quarnel::relay::agent
