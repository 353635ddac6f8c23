// Unbounded multi-producer channels between threads. A receive reports when
// every sender is gone; a send reports when the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarnel::chan {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <typename T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
public:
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

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!s_) return false;
        {
            std::lock_guard l(s_->mutex);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->ready.notify_one();
        return true;
    }

private:
    void release() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard l(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::Shared<T>> s_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    // The channel this receiver held is closed as by its destruction, so
    // its senders learn that nobody reads them any more.
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for a value; Disconnected when the queue is empty and every
    // sender is gone.
    std::pair<std::optional<T>, RecvError> recv() { return wait_until(std::nullopt); }

    std::pair<std::optional<T>, RecvError> recv_for(std::chrono::steady_clock::duration d) {
        return wait_until(std::chrono::steady_clock::now() + d);
    }

    std::pair<std::optional<T>, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
        return wait_until(deadline);
    }

    std::pair<std::optional<T>, RecvError> try_recv() {
        std::lock_guard l(s_->mutex);
        return take_locked(RecvError::Empty);
    }

private:
    void close() {
        if (!s_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard l(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
        }
        s_.reset();
    }

    std::pair<std::optional<T>, RecvError> take_locked(RecvError when_empty) {
        if (!s_->queue.empty()) {
            T v = std::move(s_->queue.front());
            s_->queue.pop_front();
            return {std::move(v), RecvError::Empty};
        }
        if (s_->senders == 0) return {std::nullopt, RecvError::Disconnected};
        return {std::nullopt, when_empty};
    }

    std::pair<std::optional<T>, RecvError> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock l(s_->mutex);
        auto has = [&] { return !s_->queue.empty() || s_->senders == 0; };
        if (deadline) {
            if (!s_->ready.wait_until(l, *deadline, has)) return {std::nullopt, RecvError::Timeout};
        } else {
            s_->ready.wait(l, has);
        }
        return take_locked(RecvError::Empty);
    }

    std::shared_ptr<detail::Shared<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quarnel::chan
