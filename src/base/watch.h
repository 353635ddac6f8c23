// A watch: one value shared between a sender on any thread and a receiver on
// one GLib main context. The sender replaces the value; the receiver reads
// it and is told on its context that it changed, several changes between two
// turns of the context told once. Dropping the sender is a change too. A
// change wakes a context blocked in its poll at once; nothing polls.
//
// The receiver is started, stopped and destroyed on its context's thread; its
// handler may destroy it.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/wake.h"

namespace quarnel::watch {

namespace detail {

template <typename T>
struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    bool sender_alive = true;
    std::uint64_t version = 0;
    wake::Slot receiver;

    void wake_locked() { receiver.wake(); }
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    ~Sender() { release(); }

    explicit operator bool() const { return static_cast<bool>(s_); }

    void send(T value) const {
        if (!s_) return;
        std::lock_guard l(s_->mutex);
        s_->value = std::move(value);
        ++s_->version;
        s_->wake_locked();
    }

    // Drops this sender now (the receiver is told).
    void reset() { release(); }

private:
    void release() {
        if (!s_) return;
        {
            std::lock_guard l(s_->mutex);
            s_->sender_alive = false;
            s_->wake_locked();
        }
        s_.reset();
    }
    std::shared_ptr<detail::Shared<T>> s_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), handler_(std::move(o.handler_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            stop();
            s_ = std::move(o.s_);
            handler_ = std::move(o.handler_);
            seen_ = o.seen_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { stop(); }

    explicit operator bool() const { return static_cast<bool>(s_); }

    T value() const {
        std::lock_guard l(s_->mutex);
        return s_->value;
    }
    bool sender_gone() const {
        std::lock_guard l(s_->mutex);
        return !s_->sender_alive;
    }

    // Calls on_change on the context after each change; a change made before
    // the start (and not yet seen) is told at once. A later start replaces
    // the earlier one.
    void start(GMainContext* context, std::function<void()> on_change) {
        if (!s_) return;
        stop_source();
        handler_ = std::make_shared<Handler>(Handler{std::move(on_change), seen_});
        GSource* source = wake::make_source<Link, &Receiver::dispatch>("watch", new Link{s_, handler_});
        std::lock_guard l(s_->mutex);
        // Woken once: the dispatch tells only a change not seen yet.
        s_->receiver.attach(source, context);
    }

    // No more calls (the receiver can be started again).
    void stop() { stop_source(); }

private:
    struct Handler {
        std::function<void()> on_change;
        std::uint64_t seen = 0;
        bool end_told = false;
        bool stopped = false;
    };
    struct Link {
        std::weak_ptr<detail::Shared<T>> shared;
        std::shared_ptr<Handler> handler;
    };

    static void dispatch(Link& link) {
        std::shared_ptr<Handler> h = link.handler;  // kept while the handler runs
        if (h->stopped) return;
        {
            auto s = link.shared.lock();
            if (!s) return;
            std::lock_guard l(s->mutex);
            bool changed = s->version != h->seen;
            bool ended = !s->sender_alive && !h->end_told;
            if (!changed && !ended) return;
            h->seen = s->version;
            if (!s->sender_alive) h->end_told = true;
        }
        if (h->on_change) h->on_change();
    }

    void stop_source() {
        if (handler_) {
            handler_->stopped = true;
            seen_ = handler_->seen;
        }
        handler_.reset();
        if (!s_) return;
        std::lock_guard l(s_->mutex);
        s_->receiver.detach();
    }

    std::shared_ptr<detail::Shared<T>> s_;
    std::shared_ptr<Handler> handler_;
    std::uint64_t seen_ = 0;  // version seen by an earlier start
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make(T initial) {
    auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quarnel::watch
