// The receive buffer of one device: bytes waiting to be framed.
//
// Its whole capacity is reserved at creation and it never grows: bytes are
// appended only as far as they fit, and consumed bytes are passed over at
// the front and moved down before the next append.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace stridekit::link {

inline constexpr std::size_t BUFFER_MAX_SIZE = 81920;

class ReceiveBuffer {
public:
    ReceiveBuffer() { bytes_.reserve(BUFFER_MAX_SIZE); }
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    ReceiveBuffer(ReceiveBuffer&&) noexcept = default;
    ReceiveBuffer& operator=(ReceiveBuffer&&) = delete;

    // Appends as much of `data` as fits; returns how much that was.
    std::size_t append(std::span<const std::uint8_t> data) {
        compact();
        const std::size_t take = std::min(BUFFER_MAX_SIZE - bytes_.size(), data.size());
        bytes_.insert(bytes_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        return take;
    }

    // The bytes not consumed yet.
    std::span<const std::uint8_t> live() const noexcept { return {bytes_.data() + head_, bytes_.size() - head_}; }
    std::size_t size() const noexcept { return bytes_.size() - head_; }

    void consume(std::size_t count) noexcept {
        head_ += count;
        if (head_ >= bytes_.size()) clear();
    }
    void clear() noexcept {
        bytes_.clear();
        head_ = 0;
    }

private:
    void compact() noexcept {
        if (head_ == 0) return;
        const std::size_t n = size();
        std::memmove(bytes_.data(), bytes_.data() + head_, n);
        bytes_.resize(n);
        head_ = 0;
    }

    std::vector<std::uint8_t> bytes_;  // capacity BUFFER_MAX_SIZE
    std::size_t head_ = 0;             // bytes before head_ are consumed
};

}  // namespace stridekit::link
