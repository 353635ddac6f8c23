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

namespace quarnel::watch {

namespace detail {

template <typename T>
struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    bool sender_alive = true;
    std::uint64_t version = 0;
    GSource* source = nullptr;  // set while the receiver is started

    void wake_locked() {
        if (source) g_source_set_ready_time(source, 0);
    }
    ~Shared() {
        if (source) g_source_unref(source);
    }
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
        static GSourceFuncs funcs = {nullptr, nullptr, &Receiver::dispatch_source, nullptr, nullptr, nullptr};
        GSource* source = g_source_new(&funcs, sizeof(GSource));
        auto* link = new Link{s_, handler_};
        g_source_set_callback(source, nullptr, link, [](gpointer p) { delete static_cast<Link*>(p); });
        g_source_set_name(source, "watch");
        std::lock_guard l(s_->mutex);
        s_->source = source;
        g_source_attach(source, context);
        if (s_->version != seen_ || !s_->sender_alive) s_->wake_locked();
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

    static gboolean dispatch_source(GSource* source, GSourceFunc, gpointer data) {
        g_source_set_ready_time(source, -1);
        auto* link = static_cast<Link*>(data);
        std::shared_ptr<Handler> h = link->handler;  // kept while the handler runs
        if (h->stopped) return G_SOURCE_CONTINUE;
        {
            auto s = link->shared.lock();
            if (!s) return G_SOURCE_CONTINUE;
            std::lock_guard l(s->mutex);
            bool changed = s->version != h->seen;
            bool ended = !s->sender_alive && !h->end_told;
            if (!changed && !ended) return G_SOURCE_CONTINUE;
            h->seen = s->version;
            if (!s->sender_alive) h->end_told = true;
        }
        if (h->on_change) h->on_change();
        return G_SOURCE_CONTINUE;
    }

    void stop_source() {
        if (handler_) {
            handler_->stopped = true;
            seen_ = handler_->seen;
        }
        handler_.reset();
        if (!s_) return;
        std::lock_guard l(s_->mutex);
        if (s_->source) {
            g_source_destroy(s_->source);
            g_source_unref(s_->source);
            s_->source = nullptr;
        }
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
