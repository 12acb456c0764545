// Texts handed to readers that may be on other threads, their storage kept
// for reuse: a ring of shared strings, each written again once its readers
// have let it go (the pool then holds the only reference), so that a text
// per message costs no allocation once the ring has been round.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace stridekit::util {

template <std::size_t N>
class TextPool {
public:
    // A shared copy of `text`. Not thread-safe itself: one thread shares.
    std::shared_ptr<const std::string> share(std::string_view text) {
        std::shared_ptr<std::string>& entry = ring_[next_];
        next_ = (next_ + 1) % N;
        if (kReuse && entry && entry.use_count() == 1) {
            // The readers' last use of the text happened before they let it
            // go (a release); this fence makes it happen before the writing.
            std::atomic_thread_fence(std::memory_order_acquire);
            entry->assign(text);
        } else {
            entry = std::make_shared<std::string>(text);  // still read: it goes with its last reader
        }
        return entry;
    }

private:
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see fences: it would take the reuse for a
    // race. Under it every text is a new one.
    static constexpr bool kReuse = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    static constexpr bool kReuse = false;
#else
    static constexpr bool kReuse = true;
#endif
#else
    static constexpr bool kReuse = true;
#endif

    std::array<std::shared_ptr<std::string>, N> ring_;
    std::size_t next_ = 0;
};

}  // namespace stridekit::util
