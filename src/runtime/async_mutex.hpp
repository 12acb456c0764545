// A lock for tasks of the background runtime, around a value of type T.
//
// Waiting for it never blocks a thread: an acquisition that finds the lock
// held queues itself with a waker and is woken once the lock has been handed
// to it. Waiters are served in the order they queued. The object is a
// shared handle: copies refer to the same lock and value.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace stridekit::runtime {

template <class T>
class AsyncMutex {
    struct Waiter {
        Waker waker;
        bool granted = false;
    };

    struct State {
        template <class... Args>
        explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}

        // Hands the lock to the first waiter, or frees it.
        void unlock() {
            Waker wake;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) {
                    locked = false;
                    return;
                }
                std::shared_ptr<Waiter> next = std::move(queue.front());
                queue.pop_front();
                next->granted = true;
                wake = std::move(next->waker);
            }
            if (wake) wake();
        }

        std::mutex mutex;
        bool locked = false;
        std::deque<std::shared_ptr<Waiter>> queue;
        T value;
    };

public:
    template <class... Args>
    explicit AsyncMutex(std::in_place_t, Args&&... args)
        : state_(std::make_shared<State>(std::forward<Args>(args)...)) {}

    // Holding the lock; unlocks (handing the lock on) when destroyed.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                if (state_) state_->unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        ~Guard() {
            if (state_) state_->unlock();
        }
        T& operator*() const noexcept { return state_->value; }
        T* operator->() const noexcept { return &state_->value; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // One attempt to take the lock, possibly waiting in the queue. Dropping it
    // gives up the place in the queue (or passes the lock on if it had been
    // handed over but not taken yet).
    class Acquire {
    public:
        explicit Acquire(const AsyncMutex& mutex) : state_(mutex.state_) {}
        Acquire(Acquire&& other) noexcept
            : state_(std::move(other.state_)), waiter_(std::move(other.waiter_)) {}
        Acquire& operator=(Acquire&&) = delete;
        Acquire(const Acquire&) = delete;
        ~Acquire() { cancel(); }

        // The guard once the lock is ours; otherwise (re)registers `waker`,
        // which is called when the lock has been handed to us.
        std::optional<Guard> poll(Waker waker) {
            Waker replaced;  // released after the unlock
            std::lock_guard lock(state_->mutex);
            if (waiter_) {
                if (waiter_->granted) {
                    waiter_.reset();
                    return Guard(state_);
                }
                replaced = std::exchange(waiter_->waker, std::move(waker));
                return std::nullopt;
            }
            if (!state_->locked) {
                state_->locked = true;
                return Guard(state_);
            }
            waiter_ = std::make_shared<Waiter>();
            waiter_->waker = std::move(waker);
            state_->queue.push_back(waiter_);
            return std::nullopt;
        }

        // Gives up the place in the queue now (a queued waker keeps its task
        // alive, so a cancelled task must call this rather than wait for its
        // own destruction). Polling again queues anew.
        void cancel() {
            if (!waiter_) return;
            Waker dropped;
            bool pass_on = false;
            {
                std::lock_guard lock(state_->mutex);
                if (waiter_->granted) {
                    pass_on = true;
                } else {
                    auto& q = state_->queue;
                    for (auto it = q.begin(); it != q.end(); ++it) {
                        if (*it == waiter_) {
                            q.erase(it);
                            break;
                        }
                    }
                    dropped = std::move(waiter_->waker);
                }
            }
            waiter_.reset();
            if (pass_on) state_->unlock();
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Waiter> waiter_;  // while queued or handed the lock
    };

    Acquire acquire() const { return Acquire(*this); }

    // The lock at once, or nothing.
    std::optional<Guard> try_lock() const {
        std::lock_guard lock(state_->mutex);
        if (state_->locked) return std::nullopt;
        state_->locked = true;
        return Guard(state_);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace stridekit::runtime
