// Unbounded multi-producer queues whose receiving end lives on one GLib main
// context. A value sent from any thread wakes the receiver's handler on that
// context; nothing blocks. The receiver handles at most `batch` values per
// dispatch and then lets the context run its other sources, so one busy
// queue cannot starve a timer, a socket or another queue of the same
// priority.
//
// A send reports when the receiver is gone; the receiver learns that every
// sender is gone (after the values queued before) through its closed
// handler. The receiver is created, started, paused and destroyed on its
// context's thread.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/wake.h"

namespace quarnel::mailbox {

namespace detail {

template <typename T>
struct Shared {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    wake::Slot receiver;

    // With the mutex held: the receiver's context is woken.
    void wake_locked() { receiver.wake(); }
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard l(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return static_cast<bool>(s_); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!s_) return false;
        std::lock_guard l(s_->mutex);
        if (!s_->receiver_alive) return false;
        s_->queue.push_back(std::move(value));
        s_->wake_locked();
        return true;
    }

    // Drops this sender now.
    void reset() { release(); }

private:
    void release() {
        if (!s_) return;
        {
            std::lock_guard l(s_->mutex);
            if (--s_->senders == 0) s_->wake_locked();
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
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
            handlers_ = std::move(o.handlers_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return static_cast<bool>(s_); }

    // Starts delivering on the context: each value to on_value, then, once
    // the queue is empty and every sender gone, on_closed once. The handlers
    // may destroy the receiver. Values sent before the start are kept.
    void start(GMainContext* context, std::function<void(T)> on_value, std::function<void()> on_closed = {},
               std::size_t batch = 16) {
        if (!s_) return;
        handlers_ = std::make_shared<Handlers>(Handlers{std::move(on_value), std::move(on_closed), batch});
        GSource* source = wake::make_source<Link, &Receiver::dispatch>("mailbox", new Link{s_, handlers_});
        std::lock_guard l(s_->mutex);
        s_->receiver.attach(source, context);
    }

    // While paused no value is delivered (they stay queued).
    void pause() {
        if (handlers_) handlers_->paused = true;
    }
    void resume() {
        if (!handlers_ || !handlers_->paused) return;
        handlers_->paused = false;
        std::lock_guard l(s_->mutex);
        s_->wake_locked();
    }

    // A value without the handler (also before start): none when empty.
    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        std::lock_guard l(s_->mutex);
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }

private:
    struct Handlers {
        std::function<void(T)> on_value;
        std::function<void()> on_closed;
        std::size_t batch;
        bool paused = false;
        bool stopped = false;  // the receiver is gone or closed was delivered
    };
    struct Link {
        std::weak_ptr<detail::Shared<T>> shared;
        std::shared_ptr<Handlers> handlers;
    };

    static void dispatch(Link& link) {
        std::shared_ptr<Handlers> h = link.handlers;  // kept while handlers run
        for (std::size_t i = 0; i < h->batch; ++i) {
            if (h->stopped || h->paused) return;
            auto s = link.shared.lock();
            if (!s) return;
            std::optional<T> value;
            bool closed = false;
            {
                std::lock_guard l(s->mutex);
                if (!s->queue.empty()) {
                    value.emplace(std::move(s->queue.front()));
                    s->queue.pop_front();
                } else if (s->senders == 0) {
                    closed = true;
                } else {
                    return;
                }
            }
            s.reset();
            if (closed) {
                h->stopped = true;
                if (h->on_closed) h->on_closed();
                return;
            }
            h->on_value(std::move(*value));
        }
        // Work is left: come back after the context's other sources.
        if (!h->stopped && !h->paused) {
            if (auto s = link.shared.lock()) {
                std::lock_guard l(s->mutex);
                s->wake_locked();
            }
        }
    }

    void close() {
        if (handlers_) handlers_->stopped = true;
        handlers_.reset();
        if (!s_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard l(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
            s_->receiver.detach();
        }
        s_.reset();
    }

    std::shared_ptr<detail::Shared<T>> s_;
    std::shared_ptr<Handlers> handlers_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quarnel::mailbox
