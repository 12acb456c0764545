// A bounded multi-producer, multi-consumer broadcast channel.
//
// Every receiver sees every value sent after it subscribed. The channel keeps
// the last `capacity` values; a receiver that falls further behind loses the
// oldest ones and is told how many (a lag notice), then continues with the
// oldest value still held. Sending never blocks and never waits for
// receivers. When a sender finishes the channel, receivers drain what is
// left and then see its end (Finished); when the last sender is gone
// without that, they drain and see Closed.
//
// Waiting is left to the caller: `poll` either yields the next step or
// registers a one-shot waker, called (outside the channel lock, on the
// sending or closing thread) once a step is available.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define STRIDEKIT_HAVE_MMAP 1
#else
#define STRIDEKIT_HAVE_MMAP 0
#endif

namespace stridekit::util {

template <class T>
struct RecvStep {
    enum class Kind { Value, Lagged, Closed, Finished, Empty };
    Kind kind = Kind::Empty;
    std::optional<T> value;   // Kind::Value
    std::uint64_t lagged = 0; // Kind::Lagged: values this receiver missed
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// Room for `count` values, allocated at once but constructed one by one as
// they are first written (in order: slot i is written first when i values
// have been). Large arrays come straight from the system, so slots not yet
// written take no memory and all of it goes back when the channel goes.
template <class T>
class SlotArray {
public:
    explicit SlotArray(std::size_t count) : bytes_(count * sizeof(T)), data_(allocate(bytes_)) {}
    SlotArray(const SlotArray&) = delete;
    SlotArray& operator=(const SlotArray&) = delete;
    ~SlotArray() {
        std::destroy_n(data_, constructed_);
        release(data_, bytes_);
    }

    // Slot i, already written once.
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }

    void write(std::size_t i, T&& value) {
        if (i < constructed_) {
            data_[i] = std::move(value);
        } else {
            std::construct_at(data_ + i, std::move(value));  // i == constructed_
            ++constructed_;
        }
    }

private:
    // Arrays of this size and more are mapped from the system.
    static constexpr std::size_t kMappedFrom = std::size_t{64} << 10;

    static T* allocate(std::size_t bytes) {
#if STRIDEKIT_HAVE_MMAP
        if (bytes >= kMappedFrom) {
            void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
#endif
        return static_cast<T*>(::operator new(std::max<std::size_t>(bytes, 1), std::align_val_t{alignof(T)}));
    }
    static void release(T* p, std::size_t bytes) noexcept {
#if STRIDEKIT_HAVE_MMAP
        if (bytes >= kMappedFrom) {
            ::munmap(p, bytes);
            return;
        }
#endif
        ::operator delete(p, std::align_val_t{alignof(T)});
    }

    std::size_t bytes_;
    T* data_;
    std::size_t constructed_ = 0;
};

template <class T>
struct Channel {
    explicit Channel(std::size_t cap) : capacity(cap), slots(cap) {}

    using Waker = std::function<void()>;

    std::mutex mutex;
    const std::size_t capacity;
    SlotArray<T> slots;         // slot of sequence number s: slots[s % capacity]
    std::uint64_t next_seq = 0; // sequence number of the next value sent
    // Written under the lock, read without it by a sender that asks how far
    // behind the receivers are (once per message): the number of values
    // sent, and the furthest any receiver has come.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> taken_upto{0};
    std::size_t senders = 0;
    bool finished = false;  // ended normally: nothing more is sent
    // Changed under the lock; read without it by a sender that only asks
    // whether anyone listens (once per frame).
    std::atomic<std::size_t> receivers{0};
    std::uint64_t next_waker_id = 1;
    std::vector<std::pair<std::uint64_t, Waker>> wakers;

    // Call with the lock held; returns the wakers to call after unlocking.
    std::vector<std::pair<std::uint64_t, Waker>> take_wakers() { return std::exchange(wakers, {}); }
};

template <class T>
void wake_all(std::vector<std::pair<std::uint64_t, std::function<void()>>>& wakers) {
    for (auto& [id, waker] : wakers) waker();
}

}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::size_t capacity) : ch_(std::make_shared<detail::Channel<T>>(capacity)) {
        ch_->senders = 1;
    }
    Sender(const Sender& other) : ch_(other.ch_) {
        std::lock_guard lock(ch_->mutex);
        ++ch_->senders;
    }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { release(); }

    // Publishes `value` to every current receiver; returns false (and drops
    // the value) when there is none or the channel is finished.
    bool send(T value) {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
        {
            std::lock_guard lock(ch_->mutex);
            if (ch_->receivers == 0 || ch_->finished) return false;
            ch_->slots.write(ch_->next_seq % ch_->capacity, std::move(value));
            ++ch_->next_seq;
            ch_->sent.store(ch_->next_seq, std::memory_order_relaxed);
            wakers = ch_->take_wakers();
        }
        detail::wake_all<T>(wakers);
        return true;
    }

    // Ends the channel for every sender: receivers get what is left, then
    // Finished (also those that subscribe later).
    void finish() {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
        {
            std::lock_guard lock(ch_->mutex);
            if (ch_->finished) return;
            ch_->finished = true;
            wakers = ch_->take_wakers();
        }
        detail::wake_all<T>(wakers);
    }

    std::size_t receiver_count() const { return ch_->receivers.load(std::memory_order_acquire); }

    // The values sent that the receiver furthest ahead has yet to take (with
    // one receiver, its queue's length, lost values included).
    std::uint64_t unread() const noexcept {
        const std::uint64_t sent = ch_->sent.load(std::memory_order_relaxed);
        const std::uint64_t taken = ch_->taken_upto.load(std::memory_order_relaxed);
        return sent > taken ? sent - taken : 0;
    }

    Receiver<T> subscribe() const { return Receiver<T>(ch_); }

private:
    void release() {
        if (!ch_) return;  // moved from
        std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
        {
            std::lock_guard lock(ch_->mutex);
            if (--ch_->senders == 0) wakers = ch_->take_wakers();
        }
        detail::wake_all<T>(wakers);
        ch_.reset();
    }

    std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
class Receiver {
public:
    using Waker = std::function<void()>;

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : ch_(std::move(other.ch_)), next_(other.next_), kept_(std::move(other.kept_)) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (!ch_) return;
        std::lock_guard lock(ch_->mutex);
        --ch_->receivers;
    }

    // The next step without waiting: a value, a lag notice, the end, or Empty.
    RecvStep<T> try_recv() {
        std::lock_guard lock(ch_->mutex);
        return step_locked();
    }

    // The next step; when none is available, registers `waker` (one-shot) and
    // returns Empty together with the waker's id. The waker runs once a value
    // arrives or the last sender goes.
    std::pair<RecvStep<T>, std::uint64_t> poll(Waker waker) {
        std::lock_guard lock(ch_->mutex);
        RecvStep<T> step = step_locked();
        if (step.kind != RecvStep<T>::Kind::Empty) return {std::move(step), 0};
        const std::uint64_t id = ch_->next_waker_id++;
        ch_->wakers.emplace_back(id, std::move(waker));
        return {std::move(step), id};
    }

    // Withdraws a waker that has not run yet (true when it was withdrawn).
    // The withdrawn waker is released after the channel lock (it may own the
    // last reference to whatever it would have woken).
    bool cancel_waker(std::uint64_t id) {
        Waker withdrawn;
        std::lock_guard lock(ch_->mutex);
        auto& w = ch_->wakers;
        for (auto it = w.begin(); it != w.end(); ++it) {
            if (it->first == id) {
                withdrawn = std::move(it->second);
                w.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    friend class Sender<T>;
    explicit Receiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {
        std::lock_guard lock(ch_->mutex);
        ++ch_->receivers;
        next_ = ch_->next_seq;
        ch_->taken_upto.store(next_, std::memory_order_relaxed);
    }

    RecvStep<T> step_locked() {
        auto& ch = *ch_;
        RecvStep<T> step;
        // The only receiver takes values out of their slots: nobody else
        // reads them again (a receiver that comes later starts at the next
        // value sent), and what they hold goes as soon as it is read.
        auto take = [&ch](std::optional<T>& into, std::uint64_t seq) {
            T& slot = ch.slots[seq % ch.capacity];
            if (ch.receivers.load(std::memory_order_relaxed) == 1) {
                into.emplace(std::move(slot));
            } else {
                into.emplace(slot);
            }
        };
        if (kept_) {
            step.kind = RecvStep<T>::Kind::Value;
            step.value = std::move(*kept_);
            kept_.reset();
        } else if (ch.next_seq - next_ > ch.capacity) {
            // The oldest value held goes with the notice: its slot is the
            // next one a send overwrites.
            const std::uint64_t oldest = ch.next_seq - ch.capacity;
            step.kind = RecvStep<T>::Kind::Lagged;
            step.lagged = oldest - next_;
            take(kept_, oldest);
            next_ = oldest + 1;
        } else if (next_ < ch.next_seq) {
            step.kind = RecvStep<T>::Kind::Value;
            take(step.value, next_);
            ++next_;
        } else if (ch.finished) {
            step.kind = RecvStep<T>::Kind::Finished;
        } else if (ch.senders == 0) {
            step.kind = RecvStep<T>::Kind::Closed;
        }
        if (next_ > ch.taken_upto.load(std::memory_order_relaxed))
            ch.taken_upto.store(next_, std::memory_order_relaxed);
        return step;
    }

    std::shared_ptr<detail::Channel<T>> ch_;
    std::uint64_t next_ = 0;
    std::optional<T> kept_;  // taken with a lag notice, returned by the next step
};

}  // namespace stridekit::util
