// Turns hex text into bytes, a chunk at a time, so a hex dump can be fed to
// the decoder as it is read.
//
// Pairs of hex digits are bytes. Anything else separates bytes and is
// skipped: white space, punctuation of byte lists ("[4b, 4c]"), "0x"
// prefixes. A lone digit between separators is a byte of its own ("0x2" is
// 02). Other characters are counted, so the caller can say how much of the
// input was not hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace stridekit::tools {

class HexReader {
public:
    // Appends the bytes of `text` to `out`. A digit at the end of the chunk
    // waits for the next chunk (or `finish`).
    void feed(std::span<const char> text, std::vector<std::uint8_t>& out) {
        for (const char c : text) {
            const int digit = digit_value(c);
            if (digit >= 0) {
                ++digits_;
                if (pending_ >= 0) {
                    out.push_back(static_cast<std::uint8_t>((pending_ << 4) | digit));
                    pending_ = -1;
                    lone_zero_ = false;
                } else {
                    pending_ = digit;
                    lone_zero_ = token_start_ && digit == 0;
                }
                token_start_ = false;
                continue;
            }
            if ((c == 'x' || c == 'X') && lone_zero_) {
                pending_ = -1;  // the 0 of a 0x prefix
            } else {
                flush(out);
                if (!is_separator(c)) ++skipped_;
            }
            lone_zero_ = false;
            token_start_ = true;
        }
    }

    // End of input: a digit still waiting is a byte of its own.
    void finish(std::vector<std::uint8_t>& out) {
        flush(out);
        token_start_ = true;
        lone_zero_ = false;
    }

    // Characters that were neither hex digits nor usual separators.
    std::uint64_t skipped() const noexcept { return skipped_; }
    // Hex digits read.
    std::uint64_t digits() const noexcept { return digits_; }

private:
    static int digit_value(char c) noexcept {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static bool is_separator(char c) noexcept {
        switch (c) {
            case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
            case ',': case ':': case ';': case '-': case '[': case ']': case '{': case '}':
            case '(': case ')': case '"': case '\'': case '|': case '.': case '_':
                return true;
            default:
                return false;
        }
    }

    void flush(std::vector<std::uint8_t>& out) {
        if (pending_ >= 0) out.push_back(static_cast<std::uint8_t>(pending_));
        pending_ = -1;
    }

    int pending_ = -1;        // first digit of a byte, -1 when none
    bool token_start_ = true; // the next digit starts a run of digits
    bool lone_zero_ = false;  // the run so far is a single 0 (maybe a 0x prefix)
    std::uint64_t skipped_ = 0;
    std::uint64_t digits_ = 0;
};

}  // namespace stridekit::tools
