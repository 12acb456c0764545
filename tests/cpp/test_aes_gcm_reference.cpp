// The payload cipher checked against a plain one-shot AES-128-GCM from
// OpenSSL at every length up to 300 (short payloads and longer ones are
// computed in different ways, the switch lies in that range) and at a few
// long ones up to beyond the longest link frame payload; GHASH checked
// against published values and the bit-by-bit field multiplication.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "cipher/ghash.hpp"

using namespace stridekit;
using namespace stridekit::cipher;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Block128 block_from_hex(std::string_view hex) { return load_block(from_hex(hex).data()); }

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// Ciphertext and tag of `plaintext` under the payload key and nonce, from a
// fresh OpenSSL context: the layout the device sends.
Bytes reference_seal(const Bytes& plaintext) {
    const auto key = derive_payload_key();
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + kTagLen);
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), PAYLOAD_NONCE.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                  out.data() + plaintext.size()),
              1);
    return out;
}

Bytes flip(Bytes data, std::size_t bit) {
    data[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return data;
}

// Encrypts and decrypts `plaintext` and damaged copies of its ciphertext,
// expecting exactly what the reference gives.
void expect_agreement(const Bytes& plaintext) {
    const std::size_t n = plaintext.size();
    const Bytes sealed = reference_seal(plaintext);

    auto enc = encrypt_payload(plaintext);
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(std::equal(PAYLOAD_NONCE.begin(), PAYLOAD_NONCE.end(), enc->begin()));
    ASSERT_TRUE(std::equal(sealed.begin(), sealed.end(), enc->begin() + 12, enc->end()));
    if (n == 0) return;  // a lone tag is too short to decrypt

    Bytes buffer;
    ASSERT_TRUE(decrypt_payload_into(sealed, buffer).ok());
    ASSERT_EQ(buffer, plaintext);

    // One bit of the first, a middle and the last ciphertext byte, of the
    // first and the last tag byte.
    for (std::size_t bit : {std::size_t{0}, 8 * (n / 2) + 3, 8 * n - 1, 8 * n, 8 * sealed.size() - 1}) {
        auto res = decrypt_payload_into(flip(sealed, bit), buffer);
        ASSERT_FALSE(res.ok()) << "bit " << bit;
        EXPECT_EQ(res.error().message, "AES-GCM decryption or verification failed") << "bit " << bit;
        EXPECT_TRUE(buffer.empty()) << "bit " << bit;
    }
}

}  // namespace

// The processor's carry-less multiply is checked only where it exists (the
// constructor falls back to the tables elsewhere).
const Ghash::Method kMethods[] = {Ghash::Method::Tables, Ghash::Method::CarrylessMultiply};

TEST(Ghash, PublishedValues) {
    // The AES-GCM paper's test cases 2 and 3 (no associated data); the second
    // ciphertext cut to 60 bytes for a partly filled last block.
    const Block128 zero_key_h = block_from_hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
    const Block128 h = block_from_hex("b83b533708bf535d0aa6e52980d53b78");
    const Bytes c3 = from_hex(
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
        "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
    struct Case {
        const char* name;
        Block128 hash_key;
        Bytes data;
        const char* digest;
    };
    const Case cases[] = {
        {"nothing", h, {}, "00000000000000000000000000000000"},
        {"one block", zero_key_h, from_hex("0388dace60b6a392f328c2b971b2fe78"), "f38cbb1ad69223dcc3457ae5b6b0f885"},
        {"four blocks", h, c3, "7f1b32b81b820d02614f8895ac1d4eac"},
        {"60 bytes", h, Bytes(c3.begin(), c3.begin() + 60), "fe52b387255e08f45717796e3f40189d"},
    };
    for (const auto method : kMethods) {
        for (const auto& c : cases) {
            const Ghash ghash(c.hash_key, method);
            EXPECT_EQ(ghash.digest(c.data), block_from_hex(c.digest)) << c.name;
        }
    }

    // The same single-block value by the definition, with the bit-by-bit
    // multiplication: ((C * H) ^ length block) * H.
    Block128 y = gf128_multiply(block_from_hex("0388dace60b6a392f328c2b971b2fe78"), zero_key_h);
    y.lo ^= 128;
    EXPECT_EQ(gf128_multiply(y, zero_key_h), block_from_hex("f38cbb1ad69223dcc3457ae5b6b0f885"));
}

TEST(Ghash, EveryMethodMultipliesAsTheFieldDoes) {
    std::mt19937_64 gen(7);
    const Block128 keys[] = {{gen(), gen()}, {0, 1}, {std::uint64_t{1} << 63, 0}, {~0ull, ~0ull}};
    for (const auto method : kMethods)
    for (const Block128& h : keys) {
        const Ghash ghash(h, method);
        SCOPED_TRACE(ghash.method() == Ghash::Method::Tables ? "tables" : "carry-less multiply");
        std::vector<Block128> xs = {{0, 0}, {~0ull, ~0ull}, {std::uint64_t{1} << 63, 0}, {0, 1}};
        for (int i = 0; i < 128; ++i) xs.push_back(i < 64 ? Block128{std::uint64_t{1} << i, 0}
                                                             : Block128{0, std::uint64_t{1} << (i - 64)});
        for (int i = 0; i < 200; ++i) xs.push_back({gen(), gen()});
        for (const Block128& x : xs) ASSERT_EQ(ghash.multiply(x), gf128_multiply(x, h)) << x.hi << ' ' << x.lo;
    }
}

// The carry-less multiply folds up to four blocks per reduction; every
// count of blocks and every partial last block must hash as block-by-block.
TEST(Ghash, DigestsAgreeAcrossMethodsAtEveryLength) {
    std::mt19937_64 gen(11);
    const Block128 h{gen(), gen()};
    const Ghash tables(h, Ghash::Method::Tables);
    const Ghash fastest(h);
    for (std::size_t n = 0; n <= 200; ++n) {
        const Bytes data = random_bytes(n, static_cast<std::uint32_t>(n) + 1000);
        Block128 y;  // by the definition, one block at a time
        for (std::size_t i = 0; i < n; i += 16) {
            std::array<std::uint8_t, 16> block{};
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i), std::min<std::size_t>(16, n - i), block.begin());
            y ^= load_block(block);
            y = gf128_multiply(y, h);
        }
        y.lo ^= n * 8;
        y = gf128_multiply(y, h);
        ASSERT_EQ(tables.digest(data), y) << n;
        ASSERT_EQ(fastest.digest(data), y) << n;
        ASSERT_EQ(tables.digest_bytes(data), block_bytes(y)) << n;
        ASSERT_EQ(fastest.digest_bytes(data), block_bytes(y)) << n;
    }
}

TEST(PayloadCipherReference, EveryLengthUpTo300) {
    for (std::size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE(n);
        expect_agreement(random_bytes(n, static_cast<std::uint32_t>(n)));
    }
}

// 65519 bytes is the longest ciphertext a link frame carries.
TEST(PayloadCipherReference, LongInputs) {
    for (std::size_t n : {1000, 1023, 1024, 1025, 4095, 65519, 65535, 65536, 65537, 65552, 100003}) {
        SCOPED_TRACE(n);
        expect_agreement(random_bytes(n, static_cast<std::uint32_t>(n)));
    }
}
