// Pieces of the JSON text: numbers, strings and base64. The renderer writes
// them through a TextWriter, which reserves room once per piece and then
// writes without per-character checks; the std::string forms are for
// callers that write a piece at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace stridekit::message::json {

// Appends to a string through a raw cursor. While it writes, the string is
// longer than the text (the reserved room); the destructor, or finish(),
// cuts it back to the text.
class TextWriter {
public:
    explicit TextWriter(std::string& out) noexcept
        : out_(out), w_(out.data() + out.size()), end_(w_) {}
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;
    ~TextWriter() { finish(); }

    // At least `n` writable bytes at the cursor; write, then advance_to().
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - w_) < n) grow(n);
        return w_;
    }
    void advance_to(char* p) noexcept { w_ = p; }

    void put(char c) { *room(1) = c, ++w_; }
    void put(std::string_view s) {
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        w_ = p + s.size();
    }

    // Length of the text so far, and taking text back to an earlier length.
    std::size_t size() const noexcept { return static_cast<std::size_t>(w_ - out_.data()); }
    // The byte at `pos` of the text written so far (pos < size()).
    char* at(std::size_t pos) noexcept { return out_.data() + pos; }
    void truncate(std::size_t length) noexcept { w_ = out_.data() + length; }

    void finish() {
        out_.resize(size());
        end_ = w_;
    }

private:
    void grow(std::size_t n) {
        const std::size_t pos = size();
        out_.resize(pos + std::max<std::size_t>(n, 256));
        w_ = out_.data() + pos;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* w_;
    char* end_;
};

// Numbers are written with fixed-size copies: each writer needs this much
// room at `out`, though the text it leaves is at most 17 characters (a
// float) or 11 (an integer). They return the end of the text.
constexpr std::size_t kNumberRoom = 40;

// Decimal integers.
char* write_uint(char* out, std::uint32_t value) noexcept;
char* write_int(char* out, std::int32_t value) noexcept;

// The shortest decimal that reads back to the same float, laid out as 1.0,
// 12.34, 0.001234, 1e20, 1.5e-7; NaN and infinities as null.
char* write_float(char* out, float value) noexcept;
void append_float(std::string& out, float value);

// The shortest round-trip digits of a finite float: the value is
// digits * 10^(k - n), where n is the number of digits (no leading or
// trailing zeros; zero is the single digit "0" with k = 1).
struct FloatDigits {
    char digits[16];  // n used, the rest scratch
    int n = 0;
    int k = 0;
    bool negative = false;
};
FloatDigits shortest_digits(float value) noexcept;

// "..." with the quotation mark, the reverse solidus and the control
// characters escaped; everything else copied unchanged.
void append_string(TextWriter& out, std::string_view s);
void append_string(std::string& out, std::string_view s);

// "..." holding the standard, padded base64 encoding of the bytes.
void append_base64_string(TextWriter& out, std::span<const std::uint8_t> bytes);
void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace stridekit::message::json
