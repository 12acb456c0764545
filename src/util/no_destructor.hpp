// Storage for a process-wide object that must never be destroyed (for
// example because it holds Python references that cannot be released once
// the interpreter has gone).
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace stridekit {

template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() noexcept { return get(); }
    T& operator*() noexcept { return *get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace stridekit
