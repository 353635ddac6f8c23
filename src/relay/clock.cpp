#include "relay/clock.h"

#include <algorithm>
#include <future>
#include <vector>

namespace quarnel::relay {
namespace {

class SourceTimer : public TimerHandle {
public:
    SourceTimer(GMainContext* context, Duration delay, std::function<void()> fn) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
        source_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(ms, 0)));
        g_source_set_callback(
            source_,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source_, context);
    }
    ~SourceTimer() override {
        g_source_destroy(source_);
        g_source_unref(source_);
    }

private:
    GSource* source_;
};

class SystemClock : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<TimerHandle> after(GMainContext* context, Duration delay, std::function<void()> fn) override {
        return std::make_unique<SourceTimer>(context, delay, std::move(fn));
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

class ManualClock::Handle : public TimerHandle {
public:
    Handle(ManualClock* clock, std::weak_ptr<bool> alive, std::uint64_t id)
        : clock_(clock), alive_(std::move(alive)), id_(id) {}
    ~Handle() override {
        if (auto alive = alive_.lock()) clock_->cancel(id_);
    }

private:
    ManualClock* clock_;
    std::weak_ptr<bool> alive_;
    std::uint64_t id_;
};

Instant ManualClock::now() const {
    std::lock_guard l(mutex_);
    return now_;
}

std::unique_ptr<TimerHandle> ManualClock::after(GMainContext* context, Duration delay, std::function<void()> fn) {
    // What is due at once does not wait for the test to move the clock.
    if (delay <= Duration::zero()) return std::make_unique<SourceTimer>(context, Duration::zero(), std::move(fn));
    std::lock_guard l(mutex_);
    std::uint64_t id = next_id_++;
    pending_.emplace(id, Pending{now_ + std::max(delay, Duration::zero()), context, std::move(fn)});
    return std::make_unique<Handle>(this, alive_, id);
}

void ManualClock::cancel(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard l(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    dropped = std::move(it->second.fn);
    pending_.erase(it);
}

void ManualClock::advance(Duration by) {
    std::vector<std::uint64_t> due;
    {
        std::lock_guard l(mutex_);
        now_ += by;
        std::multimap<Instant, std::uint64_t> order;
        for (const auto& [id, p] : pending_)
            if (p.at <= now_) order.emplace(p.at, id);
        for (const auto& [at, id] : order) due.push_back(id);
    }
    for (std::uint64_t id : due) {
        Pending p;
        {
            std::lock_guard l(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) continue;  // cancelled by an earlier call
            p = std::move(it->second);
            pending_.erase(it);
        }
        struct Job {
            std::function<void()> fn;
            std::promise<void> done;
        } job{std::move(p.fn), {}};
        auto finished = job.done.get_future();
        g_main_context_invoke(
            p.context,
            +[](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                j->fn();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        finished.wait();
    }
}

std::size_t ManualClock::pending() const {
    std::lock_guard l(mutex_);
    return pending_.size();
}

std::optional<Duration> ManualClock::next_due() const {
    std::lock_guard l(mutex_);
    std::optional<Duration> out;
    for (const auto& [id, p] : pending_)
        if (!out || p.at - now_ < *out) out = p.at - now_;
    return out;
}

Interval::Interval(std::shared_ptr<Clock> clock, GMainContext* context, Duration first, Duration period,
                   std::function<void()> fn)
    : clock_(std::move(clock)), context_(context), period_(period), fn_(std::move(fn)) {
    due_ = clock_->now() + first;
    arm(first);
}

void Interval::arm(Duration delay) {
    timer_ = clock_->after(context_, delay, [this] {
        Instant now = clock_->now();
        due_ += period_;
        if (due_ <= now) due_ = now + period_;
        Duration next = due_ - now;
        // Armed before the call, which may destroy this interval (so the
        // call runs from a copy).
        arm(next);
        auto fn = fn_;
        fn();
    });
}

}  // namespace quarnel::relay
