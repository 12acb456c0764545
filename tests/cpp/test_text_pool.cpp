// Shared texts keep their storage once every reader has let them go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/text_pool.hpp"

using stridekit::util::TextPool;

TEST(TextPool, ATextIsWrittenAgainOnlyOnceNobodyReadsIt) {
    TextPool<2> pool;
    auto a = pool.share("first");
    const std::string* storage = a.get();
    auto b = pool.share("second");
    EXPECT_EQ(*a, "first");
    EXPECT_EQ(*b, "second");

    // a's place comes round while a is still held: a new text, a unchanged.
    auto c = pool.share("third");
    EXPECT_NE(c.get(), storage);
    EXPECT_EQ(*a, "first");
    EXPECT_EQ(*c, "third");

    // Let go, its place is written again the next time round.
    const std::string* b_storage = b.get();
    a.reset();
    b.reset();
    EXPECT_EQ(pool.share("fourth").get(), b_storage);  // b's place, and b's storage
    EXPECT_NE(pool.share("fifth").get(), c.get()) << "c is still held: its place gets a new text";
    auto again = pool.share("sixth");  // b's place again, let go after "fourth"
    EXPECT_EQ(again.get(), b_storage);
    EXPECT_EQ(*again, "sixth");
    EXPECT_EQ(*c, "third");
}
