// The background runtime together with the broadcast channel and the async
// lock: tasks wait without holding workers, wakes are never lost, shared
// streams serve waiters in order, and cancelled work lets go of everything.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using stridekit::runtime::AsyncMutex;
using stridekit::runtime::Receiver;
using stridekit::runtime::RecvStep;
using stridekit::runtime::Runtime;
using stridekit::runtime::Sender;
using stridekit::runtime::Task;
using Kind = RecvStep<std::uint64_t>::Kind;
using Value = std::uint64_t;

// Counts events; tests wait for a count with a generous deadline.
class Events {
public:
    // Notifies under the lock: a waiter may destroy this as soon as it sees the count.
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

std::unique_ptr<Runtime> make_runtime(std::size_t threads) {
    auto rt = Runtime::create(threads);
    EXPECT_TRUE(rt.ok());
    return std::move(rt).value();
}

// Reads its own receiver until the channel ends. A slow follower takes one
// value per step and yields in between, so it falls behind fast senders.
class Follower final : public Task {
public:
    Follower(Runtime& rt, Receiver<Value> rx, Events& ended, bool slow = false)
        : Task(rt), rx_(std::move(rx)), ended_(ended), slow_(slow) {}

    std::vector<Value> values;
    std::uint64_t lagged = 0;
    bool closed = false;

protected:
    Poll step() override {
        if (cancelled()) {
            if (waker_id_) rx_.cancel_waker(waker_id_);
            return finish();
        }
        for (;;) {
            if (waker_id_) rx_.cancel_waker(waker_id_);
            auto [step, id] = rx_.poll(waker());
            waker_id_ = id;
            switch (step.kind) {
                case Kind::Empty: return Poll::Pending;
                case Kind::Closed: closed = true; return finish();
                case Kind::Lagged: lagged += step.lagged; break;
                case Kind::Value: values.push_back(step.value); break;
            }
            if (slow_) {
                wake();
                return Poll::Pending;
            }
        }
    }

private:
    Poll finish() {
        ended_.add();
        return Poll::Done;
    }
    Receiver<Value> rx_;
    Events& ended_;
    bool slow_;
    std::uint64_t waker_id_ = 0;
};

// A receiving end behind an async lock, shared by several readers.
using SharedStream = AsyncMutex<Receiver<Value>>;

// Takes the shared stream's lock, waits for one step, releases the lock.
class NextStep final : public Task {
public:
    NextStep(Runtime& rt, const SharedStream& stream, Events& done)
        : Task(rt), acquire_(stream.acquire()), done_(done) {}

    // Queues for the lock on the calling thread, then starts the task, so
    // readers are served in the order they were started.
    static std::shared_ptr<NextStep> start(Runtime& rt, const SharedStream& stream, Events& done) {
        auto task = std::make_shared<NextStep>(rt, stream, done);
        // No waker yet: one could run a step on a worker while this thread
        // still stores the result. A lock handed over before the first step
        // is picked up by that step, which polls again with the waker.
        task->guard_ = task->acquire_.poll([] {});
        Runtime::spawn(task);
        return task;
    }

    RecvStep<Value> result;

protected:
    Poll step() override {
        if (cancelled()) {
            if (guard_ && waker_id_) (*guard_)->cancel_waker(waker_id_);
            guard_.reset();
            acquire_.cancel();
            done_.add();
            return Poll::Done;
        }
        if (!guard_) guard_ = acquire_.poll(waker());
        if (!guard_) return Poll::Pending;
        if (waker_id_) (*guard_)->cancel_waker(waker_id_);
        auto [step, id] = (*guard_)->poll(waker());
        waker_id_ = id;
        if (step.kind == Kind::Empty) return Poll::Pending;
        guard_.reset();
        result = step;
        done_.add();
        return Poll::Done;
    }

private:
    SharedStream::Acquire acquire_;
    std::optional<SharedStream::Guard> guard_;
    Events& done_;
    std::uint64_t waker_id_ = 0;
};

TEST(Runtime, WaitingTasksDoNotHoldWorkerThreads) {
    auto rt = make_runtime(1);
    auto tx = std::make_unique<Sender<Value>>(16);
    Events ended;
    std::vector<std::shared_ptr<Follower>> followers;
    for (int i = 0; i < 20; ++i) {
        followers.push_back(std::make_shared<Follower>(*rt, tx->subscribe(), ended));
        Runtime::spawn(followers.back());
    }
    // With its only worker free, the runtime still runs other work.
    auto quick = std::make_shared<NextStep>(*rt, SharedStream(std::in_place, tx->subscribe()), ended);
    tx->send(1);
    Runtime::spawn(quick);
    ASSERT_TRUE(ended.wait_for(1)) << "the worker is blocked by waiting tasks";
    EXPECT_EQ(quick->result.value, 1u);

    tx->send(2);
    tx.reset();
    ASSERT_TRUE(ended.wait_for(21));
    for (const auto& f : followers) {
        EXPECT_EQ(f->values, (std::vector<Value>{1, 2}));
        EXPECT_TRUE(f->closed);
    }
}

TEST(Runtime, WakesDuringAStepAreNotLostAndStepsNeverOverlap) {
    auto rt = make_runtime(2);
    constexpr int kProducers = 4;
    constexpr int kWakes = 2000;
    struct Counter final : Task {
        Counter(Runtime& rt, Events& done) : Task(rt), done(done) {}
        std::atomic<int> produced{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> overlapped{false};
        Events& done;
        Poll step() override {
            if (inside.exchange(true)) overlapped = true;
            const bool all = produced.load() == kProducers * kWakes;
            inside = false;
            if (!all) return Poll::Pending;
            done.add();
            return Poll::Done;
        }
    };
    Events done;
    auto task = std::make_shared<Counter>(*rt, done);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kWakes; ++i) {
                task->produced.fetch_add(1);
                task->wake();
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(done.wait_for(1)) << "the last wake was lost";
    EXPECT_FALSE(task->overlapped);
}

TEST(Runtime, AStepThatThrowsFinishesTheTaskWithItsMessage) {
    auto rt = make_runtime(1);
    struct Throws final : Task {
        Throws(Runtime& rt, Events& done) : Task(rt), done(done) {}
        Events& done;
        std::string message;
        Poll step() override { throw std::runtime_error("boom"); }
        void fail(std::string_view what) noexcept override {
            message = what;
            done.add();
        }
    };
    Events done;
    auto task = std::make_shared<Throws>(*rt, done);
    Runtime::spawn(task);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(task->message, "boom");
    while (!task->finished()) std::this_thread::yield();
}

TEST(Runtime, CancelledTaskWithdrawsItsWakerAndIsReleased) {
    auto rt = make_runtime(1);
    Sender<Value> tx(4);
    Events ended;
    auto follower = std::make_shared<Follower>(*rt, tx.subscribe(), ended);
    std::weak_ptr<Follower> watch = follower;
    Runtime::spawn(follower);
    follower.reset();
    tx.send(1);
    ASSERT_FALSE(watch.expired());
    watch.lock()->cancel();
    ASSERT_TRUE(ended.wait_for(1));
    while (!watch.expired()) std::this_thread::yield();
    EXPECT_FALSE(tx.send(2)) << "its receiving end went with it";
}

TEST(Runtime, DroppingTheRuntimeDropsTasksThatStillWait) {
    Sender<Value> tx(4);
    Events ended;
    std::weak_ptr<Follower> watch;
    {
        auto rt = make_runtime(2);
        auto follower = std::make_shared<Follower>(*rt, tx.subscribe(), ended);
        watch = follower;
        Runtime::spawn(follower);
    }
    tx.send(1);  // may wake a task whose runtime is gone: dropped, not run
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ended.count(), 0);
}

TEST(AsyncMutex, HandsTheLockToWaitersInTheOrderTheyQueued) {
    AsyncMutex<int> mutex(std::in_place, 0);
    std::vector<char> woken;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());

    auto a = mutex.acquire(), b = mutex.acquire(), c = mutex.acquire();
    EXPECT_FALSE(a.poll([&] { woken.push_back('a'); }));
    EXPECT_FALSE(b.poll([&] { woken.push_back('b'); }));
    EXPECT_FALSE(c.poll([&] { woken.push_back('c'); }));

    first.reset();
    EXPECT_EQ(woken, std::vector<char>{'a'});
    auto held = a.poll([] {});
    ASSERT_TRUE(held);
    **held = 7;
    EXPECT_FALSE(mutex.try_lock()) << "handed over, never free in between";

    {
        auto gone = std::move(b);  // b gives up its place
    }
    held.reset();
    EXPECT_EQ(woken, (std::vector<char>{'a', 'c'}));
    auto last = c.poll([] {});
    ASSERT_TRUE(last);
    EXPECT_EQ(**last, 7);
    last.reset();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AbandoningALockHandedOverPassesItOn) {
    AsyncMutex<int> mutex(std::in_place, 0);
    auto first = mutex.try_lock();
    int woken = 0;
    auto next = std::make_unique<AsyncMutex<int>::Acquire>(mutex.acquire());
    auto after = mutex.acquire();
    EXPECT_FALSE(next->poll([] {}));
    EXPECT_FALSE(after.poll([&] { ++woken; }));
    first.reset();   // handed to `next`
    next.reset();    // which never takes it
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(after.poll([] {}));
}

TEST(Runtime, ReadersOfASharedStreamAreServedOneAtATimeInOrder) {
    auto rt = make_runtime(2);
    Sender<Value> tx(8);
    SharedStream stream(std::in_place, tx.subscribe());
    Events done;
    std::vector<std::shared_ptr<NextStep>> readers;
    for (int i = 0; i < 6; ++i) readers.push_back(NextStep::start(*rt, stream, done));
    for (Value v = 0; v < 6; ++v) tx.send(v);
    ASSERT_TRUE(done.wait_for(6));
    for (Value i = 0; i < 6; ++i) EXPECT_EQ(readers[i]->result.value, i);
}

TEST(Runtime, CancelledReaderOfASharedStreamLetsTheNextOneRead) {
    auto rt = make_runtime(2);
    Sender<Value> tx(8);
    SharedStream stream(std::in_place, tx.subscribe());
    Events done;
    auto waiting = NextStep::start(*rt, stream, done);  // holds the lock, waits for a value
    auto queued = NextStep::start(*rt, stream, done);   // waits for the lock
    auto after = NextStep::start(*rt, stream, done);
    queued->cancel();
    waiting->cancel();
    ASSERT_TRUE(done.wait_for(2));
    tx.send(42);
    ASSERT_TRUE(done.wait_for(3));
    EXPECT_EQ(after->result.kind, Kind::Value);
    EXPECT_EQ(after->result.value, 42u);
}

// Run under ThreadSanitizer too (-DSTRIDEKIT_TSAN=ON): senders on several
// threads, fast and slow receivers, two readers sharing one stream, and every
// sender dropped while the receivers wait.
TEST(RuntimeStress, ConcurrentSendersLaggingReceiversAndSendersDroppedWhileWaiting) {
    auto rt = make_runtime(2);
    constexpr int kSenders = 4;
    constexpr Value kPerSender = 3000;
    auto origin = std::make_unique<Sender<Value>>(64);
    Events ended;
    std::vector<std::shared_ptr<Follower>> followers;
    for (int i = 0; i < 4; ++i) {
        followers.push_back(std::make_shared<Follower>(*rt, origin->subscribe(), ended, /*slow=*/i % 2 == 1));
        Runtime::spawn(followers.back());
    }
    SharedStream shared(std::in_place, origin->subscribe());
    std::mutex shared_mutex;
    std::vector<RecvStep<Value>> shared_steps;
    std::atomic<bool> shared_closed{false};
    std::vector<std::thread> shared_readers;
    for (int r = 0; r < 2; ++r) {
        // Each reader thread starts one read at a time until the end.
        shared_readers.emplace_back([&] {
            while (!shared_closed) {
                Events one;
                auto reader = NextStep::start(*rt, shared, one);
                if (!one.wait_for(1, 20s)) return;
                std::lock_guard lock(shared_mutex);
                shared_steps.push_back(reader->result);
                if (reader->result.kind == Kind::Closed) shared_closed = true;
            }
        });
    }

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s, tx = std::make_unique<Sender<Value>>(*origin)]() mutable {
            for (Value i = 0; i < kPerSender; ++i) tx->send((Value(s) << 32) | i);
            tx.reset();  // dropped while receivers wait
        });
    }
    origin.reset();
    for (auto& t : senders) t.join();
    ASSERT_TRUE(ended.wait_for(4, 30s));
    for (auto& t : shared_readers) t.join();

    const Value total = kSenders * kPerSender;
    auto check_order = [](const std::vector<Value>& values) {
        std::map<Value, Value> next_of_sender;
        for (Value v : values) {
            const Value sender = v >> 32, seq = v & 0xFFFFFFFF;
            auto [it, fresh] = next_of_sender.emplace(sender, 0);
            EXPECT_GE(seq, it->second) << "out of order for sender " << sender;
            it->second = seq + 1;
        }
    };
    for (const auto& f : followers) {
        EXPECT_TRUE(f->closed);
        EXPECT_EQ(f->values.size() + f->lagged, total) << "every value is received or counted as lost";
        check_order(f->values);
    }
    EXPECT_GT(followers[1]->lagged, 0u) << "the slow follower should have fallen behind";

    std::vector<Value> shared_values;
    Value shared_lagged = 0;
    for (const auto& step : shared_steps) {
        if (step.kind == Kind::Value) shared_values.push_back(step.value);
        if (step.kind == Kind::Lagged) shared_lagged += step.lagged;
    }
    EXPECT_TRUE(shared_closed);
    EXPECT_EQ(shared_values.size() + shared_lagged, total);
}

}  // namespace
