// The background task runtime: a pool of worker threads that run tasks in
// steps.
//
// A task never blocks a worker while it waits. When a step cannot go on (no
// value in a channel yet, a lock held by someone else) it registers the
// task's waker with whatever it waits for and returns Pending; the waker
// schedules the next step once there is something to do. Steps of one task
// never run at the same time, and a wake that arrives while a step runs is
// not lost: the task is scheduled again afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/result.hpp"

namespace stridekit::runtime {

using Waker = std::function<void()>;

namespace detail {

class RunQueue;

}  // namespace detail

class Runtime;

// Create with std::make_shared and start with Runtime::spawn (or wake()).
class Task : public std::enable_shared_from_this<Task> {
public:
    enum class Poll { Pending, Done };

    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Schedules a step (several wakes before the step runs give one step).
    void wake() noexcept;
    // Asks the task to stop; its next step sees cancelled() and cleans up.
    void cancel() noexcept;
    bool cancelled() const noexcept { return cancelled_.load(); }
    bool finished() const noexcept { return state_.load() == kFinished; }

    // A waker that schedules this task; it keeps the task alive until it is
    // called or dropped.
    Waker waker();

protected:
    explicit Task(Runtime& runtime);

    // One step, on a worker thread. Must not block.
    virtual Poll step() = 0;
    // A step threw: the task is finished and gets this one call instead.
    virtual void fail(std::string_view what) noexcept { (void)what; }

private:
    friend class Runtime;
    friend class detail::RunQueue;

    enum State : int { kIdle, kScheduled, kRunning, kNotified, kFinished };

    void run() noexcept;

    std::atomic<int> state_{kIdle};
    std::atomic<bool> cancelled_{false};
    const std::shared_ptr<detail::RunQueue> queue_;
};

namespace detail {

// The queue of scheduled tasks, shared by the runtime and its tasks so that a
// task woken after the runtime is gone is dropped rather than touching freed
// memory.
class RunQueue {
public:
    // False once stopped (the task is then dropped).
    bool push(std::shared_ptr<Task> task);
    // Waits for a task; nullptr once stopped.
    std::shared_ptr<Task> pop();
    // Stops the queue; returns the tasks still queued (to be dropped by the
    // caller, outside the lock).
    std::deque<std::shared_ptr<Task>> stop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Task>> tasks_;
    bool stopped_ = false;
};

}  // namespace detail

class Runtime {
    struct Key {};

public:
    explicit Runtime(Key);  // use create()

    // `threads` workers (0: one per processor core). Fails when not even one
    // worker thread can be started.
    static Result<std::unique_ptr<Runtime>, std::string> create(std::size_t threads = 0);

    // The process-wide runtime: created on first use, never destroyed (its
    // workers may still be running when the process exits).
    static Result<Runtime*, std::string> shared();

    // Stops the workers after their current step and joins them; tasks still
    // queued or waiting are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Schedules the first step of `task` (a task of this runtime).
    static void spawn(const std::shared_ptr<Task>& task) { task->wake(); }

    std::size_t thread_count() const noexcept { return workers_.size(); }

private:
    friend class Task;
    void work();

    std::shared_ptr<detail::RunQueue> queue_;
    std::vector<std::thread> workers_;
};

}  // namespace stridekit::runtime
