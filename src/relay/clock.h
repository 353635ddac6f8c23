// The relay's clock: the monotonic time and timers on a main context. The
// agent and its peers take every instant and every wait from one Clock, so
// that tests can put a manual clock in its place and show waits of hours in
// milliseconds.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quarnel::relay {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A pending call; destroying the handle cancels it (also from inside the
// call itself).
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Calls fn once on the context when the delay has passed.
    virtual std::unique_ptr<TimerHandle> after(GMainContext* context, Duration delay, std::function<void()> fn) = 0;
};

// The monotonic clock with GLib timeout sources.
std::shared_ptr<Clock> system_clock();

// A clock that stands still until the test moves it. advance() runs every
// call that has come due, each once, on its context (and waits for it) with
// now() already at the new time; a call re-armed from there counts from the
// new time. So advancing a day is like a machine that slept for a day: each
// interval ticks once. Calls due at once (no delay) run on the context's
// next turn without waiting for advance().
class ManualClock : public Clock {
public:
    Instant now() const override;
    std::unique_ptr<TimerHandle> after(GMainContext* context, Duration delay, std::function<void()> fn) override;

    // From any thread but the contexts' own.
    void advance(Duration by);
    // Calls not yet due.
    std::size_t pending() const;
    // The time until the earliest pending call; none without one.
    std::optional<Duration> next_due() const;

private:
    struct Pending {
        Instant at;
        GMainContext* context;
        std::function<void()> fn;
    };
    class Handle;
    void cancel(std::uint64_t id);

    mutable std::mutex mutex_;
    Instant now_{std::chrono::hours(1)};
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A repeated call on a clock: the first after `first`, then every `period`
// counted from when the previous call was due (or from now, when that is
// already past).
class Interval {
public:
    Interval(std::shared_ptr<Clock> clock, GMainContext* context, Duration first, Duration period,
             std::function<void()> fn);
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

private:
    void arm(Duration delay);

    std::shared_ptr<Clock> clock_;
    GMainContext* context_;
    Duration period_;
    Instant due_;
    std::function<void()> fn_;
    std::unique_ptr<TimerHandle> timer_;
};

}  // namespace quarnel::relay
