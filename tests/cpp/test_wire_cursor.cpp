// The wire cursor at the edges of each read: varints of one to ten bytes and
// past them, keys short and long, 32-bit values and spans that end exactly
// at the end of their bytes or one byte past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "util/wire_cursor.hpp"

using namespace stridekit::util::wire;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case gets a fresh cursor. A refused case only checks that varint() returns false. An
// accepted one also checks the value and that the cursor moved by exactly `used` bytes, so a byte
// after the varint, like the 0x01 after 0x7F, must stay unread.
TEST(WireCursor, Varints) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::uint64_t> value;  // none: refused
        std::size_t used = 0;
    };
    // Worked example for "two bytes": 0xAC has the continuation bit set and gives 0x2C = 44, then
    // 0x02 adds 2 << 7 = 256, so 300 after two bytes. In the tenth byte only bit 63 fits, so 0x7F
    // there sets bit 63 and the rest fall away; an eleventh byte is refused.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"one byte", {0x7F, 0x01}, 0x7F, 1},
        {"two bytes", {0xAC, 0x02}, 300, 2},
        {"cut off after a continuation byte", {0xAC}, std::nullopt},
        {"cut off after nine bytes", Bytes(9, 0xFF), std::nullopt},
        {"ten bytes: -3 as an int32 sends it",
         {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         0xFFFFFFFFFFFFFFFDu,
         10},
        {"ten bytes, bits above 64 dropped",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F},
         std::uint64_t{1} << 63,
         10},
        {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt},
        {"a redundant zero group still ends it", {0x81, 0x00}, 1, 2},
    };
    for (const auto& c : cases) {
        Cursor in = Cursor::of(c.bytes);
        std::uint64_t v = 0;
        ASSERT_EQ(in.varint(v), c.value.has_value()) << c.what;
        if (!c.value) continue;
        EXPECT_EQ(v, *c.value) << c.what;
        EXPECT_EQ(in.p - c.bytes.data(), static_cast<std::ptrdiff_t>(c.used)) << c.what;
    }
}

// The ten-byte reading of -3 keeps 0xFFFFFFFD, the 32-bit pattern of -3, and bit 32 above a 7 is
// dropped.
TEST(WireCursor, LowThirtyTwoBitsOfAVarint) {
    EXPECT_EQ(low_32_bits(0xFFFFFFFFFFFFFFFDu), 0xFFFFFFFDu);
    EXPECT_EQ(low_32_bits(std::uint64_t{1} << 32 | 7), 7u);
}

// A key is the field number shifted left by three, with the wire type in the low bits: 0x7D is 15
// << 3 | 5, and 0x82 0x01 is 130, 16 << 3 | 2. These cases show short_key() giving the whole key
// value for keys below 256 (fields up to 31), and not refusing field number 0 as key() does.
TEST(WireCursor, Keys) {
    struct Case {
        const char* what;
        Bytes bytes;
        KeyFault fault;
        Key key{};
        std::optional<std::uint32_t> short_key;  // none: not a short key
    };
    const Case cases[] = {
        {"field 1, varint", {0x08}, KeyFault::kNone, {1, 0}, 0x08},
        {"field 15, 32-bit", {0x7D}, KeyFault::kNone, {15, 5}, 0x7D},
        {"field 16, length-delimited: two bytes", {0x82, 0x01}, KeyFault::kNone, {16, 2}, 0x82},
        {"field 31, the last short one", {0xFD, 0x01}, KeyFault::kNone, {31, 5}, 0xFD},
        {"field 32: two bytes, not short", {0x80, 0x02}, KeyFault::kNone, {32, 0}, std::nullopt},
        {"three bytes", {0x80, 0x80, 0x01}, KeyFault::kNone, {2048, 0}, std::nullopt},
        {"field number 0", {0x00}, KeyFault::kNumberZero, {}, 0x00},
        {"field number 0, 32-bit", {0x05}, KeyFault::kNumberZero, {}, 0x05},
        {"cut off", {0x82}, KeyFault::kTruncated, {}, std::nullopt},
        {"over 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, KeyFault::kOver32Bits, {}, std::nullopt},
        {"the largest", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, KeyFault::kNone, {(1u << 29) - 1, 7}, std::nullopt},
    };
    // Each case is read twice from separate cursors, so key() and short_key() are checked on the
    // same bytes independently; a successful read must consume every byte.
    for (const auto& c : cases) {
        Cursor in = Cursor::of(c.bytes);
        Key key;
        ASSERT_EQ(in.key(key), c.fault) << c.what;
        if (c.fault == KeyFault::kNone) {
            EXPECT_EQ(key.number, c.key.number) << c.what;
            EXPECT_EQ(key.wire_type, c.key.wire_type) << c.what;
            EXPECT_TRUE(in.at_end()) << c.what;
        }
        Cursor again = Cursor::of(c.bytes);
        std::uint32_t short_key = 0;
        ASSERT_EQ(again.short_key(short_key), c.short_key.has_value()) << c.what;
        if (c.short_key) {
            EXPECT_EQ(short_key, *c.short_key) << c.what;
            EXPECT_TRUE(again.at_end()) << c.what;
        }
    }
}

// Worked example: 00 00 80 3F read little-endian is 0x3F800000, the IEEE-754 bits of 1.0f. Once
// the four bytes are used, a second float32 read fails.
TEST(WireCursor, FixedAndSpans) {
    const Bytes four = {0x00, 0x00, 0x80, 0x3F};
    Cursor in = Cursor::of(four);
    float f = 0;
    ASSERT_TRUE(in.float32(f));
    EXPECT_EQ(f, 1.0f);
    EXPECT_TRUE(in.at_end());
    EXPECT_FALSE(in.float32(f));

    // With three bytes, fixed32 and a four-byte skip fail, while skipping exactly three reaches
    // the end and succeeds.
    const Bytes three(four.begin(), four.end() - 1);
    std::uint32_t u = 0;
    EXPECT_FALSE(Cursor::of(three).fixed32(u));
    EXPECT_FALSE(Cursor::of(three).skip(4));
    EXPECT_TRUE(Cursor::of(three).skip(3));

    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::size_t> body;  // its length; none: refused
    };
    const Case cases[] = {
        {"empty body", {0x00}, 0},
        {"body to the end", {0x03, 1, 2, 3}, 3},
        {"body short of the end", {0x02, 1, 2, 3}, 2},
        {"one byte past the end", {0x04, 1, 2, 3}, std::nullopt},
        {"length cut off", {0x80}, std::nullopt},
        {"length far past the end", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1}, std::nullopt},
    };
    // Every length here is a one-byte varint, so the body starts at the second byte. After a
    // successful read the outer cursor sits exactly at the body's end, e.g. at the 3 when the
    // length is 2.
    for (const auto& c : cases) {
        Cursor outer = Cursor::of(c.bytes);
        Cursor body{};
        ASSERT_EQ(outer.length_delimited(body), c.body.has_value()) << c.what;
        if (!c.body) continue;
        EXPECT_EQ(body.left(), *c.body) << c.what;
        EXPECT_EQ(body.p, c.bytes.data() + 1) << c.what;
        EXPECT_EQ(outer.p, body.end) << c.what;
    }
}

}  // namespace
