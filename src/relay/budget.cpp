#include "relay/budget.h"

namespace quarnel::relay::agent {

Budget::Budget(Now now) : now_(now), window_start_(now()) {}

bool Budget::take(std::uint64_t n) {
    std::lock_guard l(mutex_);
    auto t = now_();
    if (t - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = t;
        used_.store(0);
    }
    return used_.fetch_add(n) + n <= limit;
}

}  // namespace quarnel::relay::agent
