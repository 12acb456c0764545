// Hands batches from one thread to another, in order, with at most `depth`
// batches in use at once; the consumer gives emptied batches back, so their
// storage is reused and a fast producer waits instead of piling up memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace stridekit::tools {

template <class Batch>
class BatchPipe {
public:
    explicit BatchPipe(std::size_t depth) {
        for (std::size_t i = 0; i < depth; ++i) empty_.emplace_back();
    }

    // Producer: a batch to fill, waiting until one is free.
    Batch take_empty() {
        std::unique_lock lock(mutex_);
        empty_ready_.wait(lock, [&] { return !empty_.empty(); });
        Batch batch = std::move(empty_.back());
        empty_.pop_back();
        return batch;
    }

    void send(Batch batch) {
        {
            std::lock_guard lock(mutex_);
            full_.push_back(std::move(batch));
        }
        full_ready_.notify_one();
    }

    // Producer: nothing more will be sent.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        full_ready_.notify_one();
    }

    // Consumer: the next batch in order, or nothing once closed and drained.
    std::optional<Batch> receive() {
        std::unique_lock lock(mutex_);
        full_ready_.wait(lock, [&] { return !full_.empty() || closed_; });
        if (full_.empty()) return std::nullopt;
        Batch batch = std::move(full_.front());
        full_.pop_front();
        return batch;
    }

    void give_back(Batch batch) {
        {
            std::lock_guard lock(mutex_);
            empty_.push_back(std::move(batch));
        }
        empty_ready_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable empty_ready_;
    std::condition_variable full_ready_;
    std::vector<Batch> empty_;
    std::deque<Batch> full_;
    bool closed_ = false;
};

}  // namespace stridekit::tools
