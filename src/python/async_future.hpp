// Handing the results of background work back to asyncio.
//
// Background tasks run on the runtime's worker threads and reach Python only
// here: with the interpreter lock taken for a batch of jobs, they post the
// completion of a future to the loop that created it, in the context of the
// caller that asked for it. Once the interpreter has begun to exit, jobs are
// told that Python is gone and the references they hold are leaked instead of
// released.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "python/py_ref.hpp"
#include "runtime/runtime.hpp"

namespace stridekit::python {

// A strong reference that may be dropped on any thread: it takes the
// interpreter lock to release the object, or leaks it once Python can no
// longer be entered. Never drop one while holding a native lock.
class BackgroundRef {
public:
    BackgroundRef() noexcept = default;
    explicit BackgroundRef(PyRef ref) noexcept : obj_(ref.release()) {}
    BackgroundRef(BackgroundRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    BackgroundRef& operator=(BackgroundRef&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    BackgroundRef(const BackgroundRef&) = delete;
    BackgroundRef& operator=(const BackgroundRef&) = delete;
    ~BackgroundRef() { reset(); }

    PyObject* get() const noexcept { return obj_; }
    void reset() noexcept;

private:
    PyObject* obj_ = nullptr;
};

// Runs `job(true)` with the interpreter lock held, on the calling thread.
// Jobs that other threads post while this one waits for or holds the lock
// run in the same acquisition, in the order they were posted; their posters
// return at once. `job(false)` means Python can no longer be entered: the job
// must not touch it. Jobs must leave the interpreter's error state clean.
void run_with_python(std::function<void(bool python)> job);

// The asyncio end of one background operation: the caller's running loop and
// context, and the future handed to the caller.
class LoopFuture {
public:
    // On the caller's thread, with the interpreter lock. Outside a running
    // loop this sets the interpreter's RuntimeError and returns nothing.
    static std::optional<LoopFuture> create();

    LoopFuture(LoopFuture&&) noexcept = default;
    LoopFuture& operator=(LoopFuture&&) noexcept = default;

    // A new reference to the future, for the caller.
    PyObject* new_future_ref() const noexcept;

    // Cancels `task` if the future gets cancelled (a done-callback; with the
    // interpreter lock, on the caller's thread). False with a Python error set
    // when the callback cannot be registered.
    bool cancel_task_with_future(const std::shared_ptr<runtime::Task>& task);

    // With the interpreter lock, on any thread: asks the loop to complete the
    // future with `value` (set_exception when `is_error`) in the captured
    // context. On the loop's thread a future that is already done (cancelled)
    // is left alone. A closed loop is ignored. Drops every reference held.
    // A null `value` (its creation failed) completes the future with an
    // internal-fault error instead.
    //
    // `settled`, if given, is called exactly once, with the interpreter lock:
    // on the loop's thread with true once the future got the value, or with
    // false when it did not (found done, loop closed, callback dropped).
    void complete(PyRef value, bool is_error, std::function<void(bool delivered)> settled = {}) noexcept;

    // Drops every reference without completing the future (the work was
    // abandoned). Any thread; takes the interpreter lock if needed.
    void discard() noexcept;

private:
    LoopFuture() noexcept = default;

    BackgroundRef call_soon_threadsafe_;
    BackgroundRef future_;
    BackgroundRef context_;
};

// RuntimeError(text): the error that completes a future of background work
// that failed, was told of a lag, or found its stream ended.
PyRef runtime_error(std::string_view text) noexcept;

}  // namespace stridekit::python
