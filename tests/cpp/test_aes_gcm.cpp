/*
 * Checks the payload cipher: its derived key and encryptions against values computed elsewhere,
 * round trips, the inputs it refuses with the error text for each, single-bit damage anywhere, the
 * wiping of a reused buffer on failure, and use from several threads at once. An encryption is the
 * fixed 12-byte nonce, a ciphertext as long as the plaintext, then a 16-byte tag; decryption takes
 * everything after the nonce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cipher/aes_gcm.hpp"

using namespace stridekit;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Two hex digits per byte; a lone trailing digit is skipped by the loop condition.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Every expected encryption starts with this fixed nonce.
const Bytes kNonce(cipher::PAYLOAD_NONCE.begin(), cipher::PAYLOAD_NONCE.end());

// Computed independently (HKDF-SHA256 and AES-GCM of another library).
const Bytes kKey = from_hex("8298cefc4c95c8f9f684c3e6f649072c");
// Six ciphertext bytes, then the 16-byte tag.
const Bytes kStrideBody = from_hex("104e9234997be45f36f75421d8a1e51cb5c9c5ec91b9");  // "stride"
// With no plaintext, the body is the tag alone.
const Bytes kEmptyTag = from_hex("9996791a348257e527e4a264c836aa33");

}  // namespace

TEST(PayloadCipher, KnownAnswers) {
    const auto key = cipher::derive_payload_key();
    EXPECT_EQ(Bytes(key.begin(), key.end()), kKey);

    auto stride = cipher::encrypt_payload(ascii("stride"));
    ASSERT_TRUE(stride.ok());
    EXPECT_EQ(*stride, concat(kNonce, kStrideBody));

    auto empty = cipher::encrypt_payload({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, concat(kNonce, kEmptyTag));

    auto plain = cipher::decrypt_payload(kStrideBody);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, ascii("stride"));
}

TEST(PayloadCipher, RoundTripsEveryLengthAroundTheBlockSize) {
    for (std::size_t n = 1; n <= 50; ++n) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 37 + n);
        auto enc = cipher::encrypt_payload(plain);
        ASSERT_TRUE(enc.ok());
        // 12 nonce bytes, n ciphertext bytes and a 16-byte tag: n = 50 gives 78. Lengths 1 to 50
        // cross the block boundaries at 16, 32 and 48.
        ASSERT_EQ(enc->size(), n + 28);
        // The nonce is stripped before decrypting; n starts at 1 because a lone tag is refused as
        // too short.
        auto dec = cipher::decrypt_payload(std::span(*enc).subspan(12));
        ASSERT_TRUE(dec.ok()) << n;
        EXPECT_EQ(*dec, plain) << n;
    }
}

TEST(PayloadCipher, RejectedInputs) {
    const Bytes with_nonce = concat(kNonce, kStrideBody);
    Bytes flipped_text = kStrideBody;
    flipped_text[0] ^= 0x01;
    Bytes flipped_tag = kStrideBody;
    flipped_tag.back() ^= 0x80;
    struct Case {
        const char* name;
        Bytes input;
        const char* message;
    };
    // The first two fail the length check with their own message; the other three reach tag
    // verification and share one message.
    const Case cases[] = {
        {"empty", {}, "cipher_bytes too short"},
        {"lone tag", kEmptyTag, "cipher_bytes too short"},
        {"nonce left in front", with_nonce, "AES-GCM decryption or verification failed"},
        {"ciphertext bit", flipped_text, "AES-GCM decryption or verification failed"},
        {"tag bit", flipped_tag, "AES-GCM decryption or verification failed"},
    };
    for (const auto& c : cases) {
        auto res = cipher::decrypt_payload(c.input);
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_EQ(res.error().message, c.message) << c.name;
    }
}

TEST(PayloadCipher, EveryFlippedBitIsRefused) {
    auto enc = cipher::encrypt_payload(ascii("x"));
    ASSERT_TRUE(enc.ok());
    const Bytes body(enc->begin() + 12, enc->end());
    // One plaintext byte plus the 16-byte tag; each of its 136 bits is flipped alone.
    ASSERT_EQ(body.size(), 17u);
    for (std::size_t bit = 0; bit < body.size() * 8; ++bit) {
        Bytes damaged = body;
        // Bit 9, for example, flips bit 1 of byte 1.
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(cipher::decrypt_payload(damaged).ok()) << bit;
    }
    // And the undamaged 17 bytes give the one-byte plaintext.
    EXPECT_EQ(*cipher::decrypt_payload(body), ascii("x"));
}

TEST(PayloadCipher, ReusedBufferIsEmptiedOnFailure) {
    Bytes buffer;
    ASSERT_TRUE(cipher::decrypt_payload_into(kStrideBody, buffer).ok());
    EXPECT_EQ(buffer, ascii("stride"));

    // A damaged tag: the text part decrypts to "stride" before the check fails.
    Bytes damaged = kStrideBody;
    // Flips one bit of the tag's last byte.
    damaged.back() ^= 0x10;
    auto res = cipher::decrypt_payload_into(damaged, buffer);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(buffer.empty());
    // The storage is kept for reuse; what was decrypted into it was wiped.
    ASSERT_GE(buffer.capacity(), 6u);
    const std::uint8_t* kept = buffer.data();
    EXPECT_TRUE(std::all_of(kept, kept + 6, [](std::uint8_t b) { return b == 0; }));

    // A failure leaves nothing behind for the next payload.
    ASSERT_TRUE(cipher::decrypt_payload_into(kStrideBody, buffer).ok());
    EXPECT_EQ(buffer, ascii("stride"));
}

TEST(PayloadCipher, ThreadsShareNothing) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own plaintext (length 100 + t, filled with t), its own buffer and
        // its own failure counter, read only after join.
        threads.emplace_back([t, &failures] {
            Bytes plain(100 + t, static_cast<std::uint8_t>(t));
            Bytes buffer;
            for (int i = 0; i < 200; ++i) {
                auto enc = cipher::encrypt_payload(plain);
                if (!enc.ok() || !cipher::decrypt_payload_into(std::span(*enc).subspan(12), buffer).ok() ||
                    buffer != plain)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}
