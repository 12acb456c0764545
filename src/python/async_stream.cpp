#include "python/async_stream.hpp"

#include <atomic>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "proto/json.hpp"
#include "python/async_future.hpp"

namespace stridekit::python {
namespace {

using runtime::RecvStep;
using Kind = RecvStep<proto::ChannelEntry>::Kind;

constexpr std::string_view kFollowerTarget = "stridekit::proto::enums";
// Items a follower hands to Python per interpreter-lock acquisition at most.
constexpr std::size_t kFollowerBatch = 1024;

// ---- Next item ----------------------------------------------------------------

class NextItemTask final : public runtime::Task {
public:
    NextItemTask(runtime::Runtime& rt, const StreamHandle& stream, LoopFuture future)
        : Task(rt), acquire_(stream.acquire()), future_(std::move(future)) {}

    // On the caller's thread, with the interpreter lock: takes a place in the
    // stream's queue first, so that awaits are served in the order they were
    // made. A step that is ready at once is taken here and posted to the loop
    // without a round trip through a worker thread.
    bool start() {
        // No waker yet: it could run a step on a worker while this thread is
        // still here. A lock handed over before the first step is picked up
        // by that step, which polls again with the task's waker.
        guard_ = acquire_.poll([] {});
        if (guard_ && take_ready_step()) {
            handed_over_ = true;
            render();
            complete_now();  // nothing left to run in the background
            return true;
        }
        if (!future_.cancel_task_with_future(shared_from_this())) {
            release_stream();
            return false;
        }
        runtime::Runtime::spawn(shared_from_this());
        return true;
    }

protected:
    Poll step() override {
        if (handed_over_) return Poll::Done;  // one step per reader, never a second
        if (cancelled()) {
            release_stream();
            post([](NextItemTask& self, bool) { self.future_.discard(); });
            return Poll::Done;
        }
        if (!guard_) guard_ = acquire_.poll(waker());
        if (!guard_) return Poll::Pending;
        if (!take_ready_step()) {
            StreamCore& core = **guard_;
            if (waker_id_) core.receiver.cancel_waker(waker_id_);
            auto [next, id] = core.receiver.poll(waker());
            waker_id_ = id;
            if (next.kind == Kind::Empty) return Poll::Pending;
            waker_id_ = 0;
            taken_ = std::move(next);
        }
        handed_over_ = true;
        render();
        deliver();  // the lock is kept until the loop has settled the future
        return Poll::Done;
    }

    void fail(std::string_view what) noexcept override {
        release_stream();
        is_error_ = true;
        text_ = "Background task failed: ";
        text_ += what;
        deliver();
    }

private:
    template <class Job>
    void post(Job job) {
        auto self = std::static_pointer_cast<NextItemTask>(shared_from_this());
        run_with_python([self, job](bool python) { job(*self, python); });
    }

    void render() {
        switch (taken_->kind) {
            case Kind::Value: {
                auto rendered = proto::render_stream_envelope(taken_->value.message, text_);
                if (!rendered) {
                    is_error_ = true;
                    text_ = "Failed to render message: " + rendered.error().message;
                }
                break;
            }
            case Kind::Lagged:
                is_error_ = true;
                text_ = "Lagged(" + std::to_string(taken_->lagged) + ")";
                break;
            case Kind::Closed:
            case Kind::Empty:
                is_error_ = true;
                text_ = "Stream ended unexpectedly";
                break;
        }
    }

    // With the lock held: a step put back by a cancelled reader, or one the
    // channel has ready. No waker is registered.
    bool take_ready_step() {
        StreamCore& core = **guard_;
        if (core.returned) {
            taken_ = std::move(core.returned);
            core.returned.reset();
            return true;
        }
        auto next = core.receiver.try_recv();
        if (next.kind == Kind::Empty) return false;
        taken_ = std::move(next);
        return true;
    }

    void deliver() {
        post([](NextItemTask& self, bool python) {
            if (python)
                self.complete_now();
            else
                self.settle(false);  // the interpreter is exiting
        });
    }

    // With the interpreter lock.
    void complete_now() {
        PyRef value = is_error_ ? runtime_error(text_)
                                : PyRef::steal(PyBytes_FromStringAndSize(text_.data(),
                                                                         static_cast<Py_ssize_t>(text_.size())));
        auto task = std::static_pointer_cast<NextItemTask>(shared_from_this());
        future_.complete(std::move(value), is_error_, [task](bool delivered) { task->settle(delivered); });
    }

    // The future has the step, or never will: a step it did not get goes back
    // to the front of the stream for the next reader. Then the lock goes on.
    void settle(bool delivered) {
        if (!delivered && guard_ && taken_ && taken_->kind != Kind::Closed) (*guard_)->returned = std::move(taken_);
        taken_.reset();
        guard_.reset();
    }

    // Withdraws from the stream: its waker, a step taken (put back), the lock
    // or the place in its queue.
    void release_stream() {
        if (guard_ && waker_id_) (*guard_)->receiver.cancel_waker(waker_id_);
        waker_id_ = 0;
        settle(false);
        acquire_.cancel();
    }

    StreamHandle::Acquire acquire_;
    std::optional<StreamHandle::Guard> guard_;
    std::uint64_t waker_id_ = 0;
    LoopFuture future_;
    // The step taken and its outcome, written by the last step and read by
    // the jobs that complete the future and settle it.
    std::optional<RecvStep<proto::ChannelEntry>> taken_;
    std::string text_;
    bool is_error_ = false;
    bool handed_over_ = false;  // a step was taken; read and written by steps and start() only
};

// ---- Log follower -------------------------------------------------------------

void write_received_records(const std::vector<proto::ChannelEntry>& items) {
    if (!log::enabled(log::Level::Debug, kFollowerTarget)) return;
    std::string text;
    for (const auto& item : items) {
        text.clear();
        text += "Received message, device_id: ";
        text += *item.device_id;
        text += ", message: ";
        proto::append_debug(text, item);
        log::write(log::Level::Debug, kFollowerTarget, text, std::source_location::current());
    }
}

class LogFollowerTask final : public runtime::Task {
public:
    LogFollowerTask(runtime::Runtime& rt, proto::MessageReceiver receiver, LoopFuture started)
        : Task(rt), receiver_(std::move(receiver)), started_(std::move(started)) {}

    bool start() {
        if (!started_.cancel_task_with_future(shared_from_this())) return false;
        runtime::Runtime::spawn(shared_from_this());
        return true;
    }

protected:
    Poll step() override {
        if (cancelled()) {
            withdraw_waker();
            if (!announced_) post([](LogFollowerTask& self, bool) { self.started_.discard(); });
            return Poll::Done;
        }
        if (!announced_) {
            announced_ = true;
            post([](LogFollowerTask& self, bool python) {
                if (python) self.started_.complete(PyRef::steal(PyTuple_New(0)), false);
            });
        }
        // One batch in Python at a time: the channel, not this task, holds
        // what the log has not taken yet. The batch's job wakes the task.
        if (in_flight_.load()) return Poll::Pending;

        std::vector<proto::ChannelEntry> batch;
        bool ended = false;
        withdraw_waker();
        while (batch.size() < kFollowerBatch) {
            auto [next, id] = receiver_.poll(waker());
            if (next.kind == Kind::Empty) {
                waker_id_ = id;
                break;
            }
            if (next.kind == Kind::Closed) {
                ended = true;
                break;
            }
            // A lag notice is skipped: the follower goes on with the oldest
            // item still held.
            if (next.kind == Kind::Value) batch.push_back(std::move(next.value));
        }
        if (!batch.empty()) {
            in_flight_.store(true);
            auto items = std::make_shared<std::vector<proto::ChannelEntry>>(std::move(batch));
            post([items](LogFollowerTask& self, bool python) {
                if (python) write_received_records(*items);
                items->clear();
                self.in_flight_.store(false);
                self.wake();
            });
        }
        return ended ? Poll::Done : Poll::Pending;
    }

private:
    template <class Job>
    void post(Job job) {
        auto self = std::static_pointer_cast<LogFollowerTask>(shared_from_this());
        run_with_python([self, job](bool python) { job(*self, python); });
    }

    void withdraw_waker() {
        if (waker_id_) receiver_.cancel_waker(waker_id_);
        waker_id_ = 0;
    }

    proto::MessageReceiver receiver_;
    std::uint64_t waker_id_ = 0;
    LoopFuture started_;
    bool announced_ = false;
    std::atomic<bool> in_flight_{false};
};

}  // namespace

PyObject* start_next_item(runtime::Runtime& runtime, const StreamHandle& stream) {
    auto future = LoopFuture::create();
    if (!future) return nullptr;
    PyObject* result = future->new_future_ref();
    auto task = std::make_shared<NextItemTask>(runtime, stream, std::move(*future));
    if (!task->start()) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

PyObject* start_log_follower(runtime::Runtime& runtime, proto::MessageReceiver receiver) {
    auto future = LoopFuture::create();
    if (!future) return nullptr;
    PyObject* result = future->new_future_ref();
    auto task = std::make_shared<LogFollowerTask>(runtime, std::move(receiver), std::move(*future));
    if (!task->start()) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

}  // namespace stridekit::python
