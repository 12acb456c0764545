/*
 * Implements the task state machine, the shared run queue and the worker pool. wake() moves an
 * idle task to scheduled and pushes it; a worker pops it and run() steps it, after which it
 * becomes finished, goes back to idle, or is queued again if a wake arrived during the step.
 * Workers loop on pop() until the queue is stopped, which the destructor does before joining them.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "utils/no_destructor.hpp"

namespace stridekit::runtime {

// ---- Task -------------------------------------------------------------------

Task::Task(Runtime& runtime) : queue_(runtime.queue_) {}

void Task::wake() noexcept {
    int state = state_.load();
    // A failed compare_exchange_weak, whether spurious or a lost race, reloads `state`, so the
    // case is chosen again from the current value.
    for (;;) {
        if (state == kIdle) {
            // Only the caller that wins the move from idle pushes, so a task is in the queue at
            // most once.
            if (state_.compare_exchange_weak(state, kScheduled)) {
                queue_->push(shared_from_this());
                return;
            }
        } else if (state == kRunning) {
            // A wake during a step only marks it; run() sees kNotified afterwards and queues the
            // task again.
            if (state_.compare_exchange_weak(state, kNotified)) return;
        } else {
            return;  // already scheduled or notified, or finished
        }
    }
}

void Task::cancel() noexcept {
    cancelled_.store(true);
    // The wake gives an idle, waiting task a step in which it can see cancelled().
    wake();
}

Waker Task::waker() {
    return [self = shared_from_this()] { self->wake(); };
}

void Task::run() noexcept {
    state_.store(kRunning);
    // If step() throws, `poll` stays Done, so the task ends as finished after fail().
    Poll poll = Poll::Done;
    try {
        poll = step();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
    if (poll == Poll::Done) {
        state_.store(kFinished);
        return;
    }
    int expected = kRunning;
    // This fails only when wake() moved the task to kNotified during the step.
    if (state_.compare_exchange_strong(expected, kIdle)) return;
    // Woken while the step ran: run again, behind the tasks already waiting.
    state_.store(kScheduled);
    queue_->push(shared_from_this());
}

// ---- Run queue --------------------------------------------------------------

namespace detail {

bool RunQueue::push(std::shared_ptr<Task> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;  // `task` is released after the unlock
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

std::shared_ptr<Task> RunQueue::pop() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups.
    ready_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
    // Once stopped, tasks are never handed out, even though stop() has already taken them.
    if (stopped_) return nullptr;
    std::shared_ptr<Task> task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

std::deque<std::shared_ptr<Task>> RunQueue::stop() {
    std::deque<std::shared_ptr<Task>> left;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        left.swap(tasks_);
    }
    ready_.notify_all();
    return left;
}

}  // namespace detail

// ---- Runtime ----------------------------------------------------------------

Runtime::Runtime(Key) : queue_(std::make_shared<detail::RunQueue>()) {}

Result<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t threads) {
    // hardware_concurrency() may return 0, so at least one worker is asked for.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    auto rt = std::make_unique<Runtime>(Key{});
    std::string failure;
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            // The raw pointer stays valid because ~Runtime joins every worker before the Runtime
            // is freed.
            rt->workers_.emplace_back([r = rt.get()] { r->work(); });
        } catch (const std::system_error& e) {
            failure = e.what();
            break;
        }
    }
    if (rt->workers_.empty()) return Err("Failed to start the background runtime: " + failure);
    return rt;
}

Result<Runtime*, std::string> Runtime::shared() {
    static std::mutex guard;  // a failed start is retried by the next caller
    static Runtime* instance = nullptr;
    std::lock_guard lock(guard);
    if (!instance) {
        auto created = create();
        if (!created) return Err(std::move(created).error());
        instance = created->release();  // lives until the process ends
    }
    return instance;
}

Runtime::~Runtime() {
    // Stopping first makes pop() return nullptr, so each worker exits after its current step;
    // without it, join would wait forever.
    auto left = queue_->stop();
    for (auto& worker : workers_) worker.join();
    // `left` (tasks never run) is released here, with no lock held.
}

void Runtime::work() {
    while (std::shared_ptr<Task> task = queue_->pop()) {
        task->run();
    }
}

}  // namespace stridekit::runtime
