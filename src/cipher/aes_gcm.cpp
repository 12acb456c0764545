// The payload cipher: AES from OpenSSL 3 libcrypto, GHASH for short payloads
// in our own code (ghash.hpp: carry-less multiply where the processor has it,
// tables elsewhere).
//
// The key and the nonce never change, so neither does anything that AES
// computes from them: the CTR keystream E(K, J0+1) || E(K, J0+2) || ...
// (J0 = nonce || 00 00 00 01), the GHASH key H = E(K, 0^128) and the tag
// mask E(K, J0). The start of the keystream, H and E(K, J0) are computed
// once with OpenSSL, on first use. A short payload is then its plaintext XOR
// the keystream, and its tag GHASH_H(ciphertext, zero padding, length block)
// XOR E(K, J0): no AES work and no call into the library's dispatch, which
// costs far more than the arithmetic on the payloads a device sends.
//
// Longer inputs (beyond keystream_len()) go through OpenSSL's AES-128-GCM
// itself, whose per-call cost is then spread over enough blocks; so does
// everything if the precomputation could not be made. OpenSSL keeps a
// context per thread with cipher and key set; per call only the nonce is set
// again, resetting the GCM state.
//
// Side channels: the table GHASH looks up entries indexed by ciphertext
// bytes, so its memory accesses depend on the data. That reveals nothing: the
// key and the nonce are constants built into every copy of this SDK, so the
// keystream, H and every plaintext are readable by anyone who has it anyway.
// The tag comparison stays constant-time all the same.
#include "cipher/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "cipher/ghash.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::cipher {
namespace {

constexpr std::string_view kKeyIkm = "VRTQ-Walkline-07";
constexpr std::string_view kKeyInfo = "ZQWXPLTRNS.Walkbelt.CipherK.v1";
static_assert(kKeyIkm.size() == 16 && kKeyInfo.size() == 30);

constexpr const char* kKeyFailed = "Failed to create AES-GCM key";
constexpr const char* kEncryptFailed = "AES-GCM encryption failed";
constexpr const char* kDecryptFailed = "AES-GCM decryption or verification failed";
constexpr const char* kTooShort = "cipher_bytes too short";

// EVP_*Update takes an int length; longer inputs go through in pieces.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

using KeyBytes = std::array<std::uint8_t, 16>;

// HKDF-SHA256 with an empty salt, one expand block, first 16 bytes of T1.
KeyBytes derive_key() {
    unsigned char prk[EVP_MAX_MD_SIZE];
    unsigned int prk_len = 0;
    static const unsigned char kEmptySalt[1] = {0};
    HMAC(EVP_sha256(), kEmptySalt, 0, reinterpret_cast<const unsigned char*>(kKeyIkm.data()), kKeyIkm.size(),
         prk, &prk_len);

    unsigned char info[kKeyInfo.size() + 1];
    std::copy(kKeyInfo.begin(), kKeyInfo.end(), info);
    info[kKeyInfo.size()] = 0x01;
    unsigned char t1[EVP_MAX_MD_SIZE];
    unsigned int t1_len = 0;
    HMAC(EVP_sha256(), prk, static_cast<int>(prk_len), info, sizeof info, t1, &t1_len);

    KeyBytes key{};
    std::copy_n(t1, key.size(), key.begin());
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(t1, sizeof t1);
    return key;
}

const KeyBytes& payload_key() {
    static const KeyBytes key = derive_key();
    return key;
}

// Fetched once; never freed (it outlives every thread's contexts).
const EVP_CIPHER* aes_128_gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return cipher;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

enum class Direction { Encrypt, Decrypt };

// A context with cipher and key set, or nullptr if the library refused.
CtxPtr make_context(Direction dir) {
    const EVP_CIPHER* cipher = aes_128_gcm();
    if (!cipher) return nullptr;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const unsigned char* key = payload_key().data();
    const int ok = dir == Direction::Encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key, nullptr, nullptr)
                                             : EVP_DecryptInit_ex2(ctx.get(), cipher, key, nullptr, nullptr);
    if (ok <= 0) return nullptr;
    return ctx;
}

// This thread's context for `dir`, made on first use. nullptr if the
// library refused the setup (tried again on the next call).
EVP_CIPHER_CTX* thread_context(Direction dir) {
    thread_local CtxPtr enc;
    thread_local CtxPtr dec;
    CtxPtr& slot = dir == Direction::Encrypt ? enc : dec;
    if (!slot) slot = make_context(dir);
    return slot.get();
}

// Runs `update(out, in, len)` over `size` bytes in int-sized pieces.
template <class Update>
bool update_in_chunks(std::uint8_t* out, const std::uint8_t* in, std::size_t size, Update update) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, kMaxChunk);
        int out_len = 0;
        if (update(out + done, &out_len, in + done, static_cast<int>(piece)) <= 0) return false;
        if (static_cast<std::size_t>(out_len) != piece) return false;
        done += piece;
    }
    return true;
}

// AES-128-GCM through OpenSSL, for any length.
Result<std::vector<std::uint8_t>, CipherError> openssl_encrypt(std::span<const std::uint8_t> plaintext) {
    EVP_CIPHER_CTX* ctx = thread_context(Direction::Encrypt);
    if (!ctx) return Err{CipherError{kKeyFailed}};
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, PAYLOAD_NONCE.data(), nullptr) <= 0)
        return Err{CipherError{kEncryptFailed}};

    std::vector<std::uint8_t> out(PAYLOAD_NONCE.size() + plaintext.size() + kTagLen);
    std::copy(PAYLOAD_NONCE.begin(), PAYLOAD_NONCE.end(), out.begin());
    std::uint8_t* body = out.data() + PAYLOAD_NONCE.size();
    if (!update_in_chunks(body, plaintext.data(), plaintext.size(),
                          [ctx](std::uint8_t* o, int* ol, const std::uint8_t* i, int il) {
                              return EVP_EncryptUpdate(ctx, o, ol, i, il);
                          }))
        return Err{CipherError{kEncryptFailed}};
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx, body + plaintext.size(), &final_len) <= 0 || final_len != 0)
        return Err{CipherError{kEncryptFailed}};
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), body + plaintext.size()) <= 0)
        return Err{CipherError{kEncryptFailed}};
    return out;
}

// The same for decryption; `cipher_bytes` holds at least 17 bytes.
Result<Unit, CipherError> openssl_decrypt_into(std::span<const std::uint8_t> cipher_bytes,
                                               std::vector<std::uint8_t>& plaintext) {
    EVP_CIPHER_CTX* ctx = thread_context(Direction::Decrypt);
    if (!ctx) return Err{CipherError{kKeyFailed}};

    const std::size_t text_len = cipher_bytes.size() - kTagLen;
    std::array<std::uint8_t, kTagLen> tag;
    std::copy_n(cipher_bytes.data() + text_len, kTagLen, tag.begin());

    plaintext.resize(text_len);
    const bool ok =
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, PAYLOAD_NONCE.data(), nullptr) > 0 &&
        update_in_chunks(plaintext.data(), cipher_bytes.data(), text_len,
                         [ctx](std::uint8_t* o, int* ol, const std::uint8_t* i, int il) {
                             return EVP_DecryptUpdate(ctx, o, ol, i, il);
                         }) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) > 0 && [&] {
            int final_len = 0;
            // The library compares the tags in constant time.
            return EVP_DecryptFinal_ex(ctx, plaintext.data() + text_len, &final_len) > 0 && final_len == 0;
        }();
    if (!ok) {
        // Nothing of an unauthenticated plaintext leaves this function.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        plaintext.clear();
        return Err{CipherError{kDecryptFailed}};
    }
    return Unit{};
}

// E(K, 0^128), the GHASH key, with AES-128-ECB.
std::optional<Block128> hash_key() {
    struct CipherFree {
        void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
    };
    const std::unique_ptr<EVP_CIPHER, CipherFree> ecb(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
    const CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ecb || !ctx || EVP_EncryptInit_ex2(ctx.get(), ecb.get(), payload_key().data(), nullptr, nullptr) <= 0 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0)
        return std::nullopt;
    const std::array<std::uint8_t, 16> zero{};
    std::array<std::uint8_t, 16> out{};
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &out_len, zero.data(), static_cast<int>(zero.size())) <= 0 ||
        out_len != static_cast<int>(out.size()))
        return std::nullopt;
    return load_block(out);
}

// The tag of a sealed payload (nonce, ciphertext, tag).
std::span<const std::uint8_t, kTagLen> tag_of(const std::vector<std::uint8_t>& sealed) {
    return std::span(sealed).last<kTagLen>();
}

// The longest ciphertext that takes the precomputed path, and the length of
// the precomputed keystream. Measured on x86-64 with AES-NI: an OpenSSL call
// costs about 180 ns plus 1 to 2 ns per block; a table GHASH block about
// 25 ns (they meet near 8 blocks), a carry-less-multiply block a few ns
// (they meet far beyond 1 KiB). Device payloads are mostly short (a gait
// result is about 30 bytes).
std::size_t keystream_len() noexcept {
    return Ghash::best_method() == Ghash::Method::CarrylessMultiply ? 1024 : 128;
}

// AES-GCM under the payload key and nonce, from the precomputed values.
class FixedNonceGcm {
public:
    FixedNonceGcm(std::vector<std::uint8_t> keystream, Block128 hash_key, Block128 tag_mask)
        : keystream_(std::move(keystream)), ghash_(hash_key), tag_mask_(block_bytes(tag_mask)) {}

    // nullptr if OpenSSL refused any step, or if the result does not
    // reproduce OpenSSL's own tags (then everything stays on OpenSSL).
    static std::unique_ptr<const FixedNonceGcm> make() {
        std::vector<std::uint8_t> zeros(keystream_len());
        auto whole_zeros = openssl_encrypt(zeros);
        auto empty = openssl_encrypt({});
        const auto h = hash_key();
        if (!whole_zeros || !empty || !h) return nullptr;
        // The ciphertext of zeros is the keystream itself.
        std::vector<std::uint8_t> keystream(whole_zeros->begin() + PAYLOAD_NONCE.size(),
                                            whole_zeros->end() - kTagLen);
        // GHASH of nothing is zero, so the tag of an empty payload is E(K, J0).
        const Block128 tag_mask = load_block(tag_of(*empty).data());
        auto gcm = std::make_unique<const FixedNonceGcm>(std::move(keystream), *h, tag_mask);

        // Both a whole number of blocks and a partly filled last block.
        auto short_zeros = openssl_encrypt(std::span(zeros).first(31));
        if (!short_zeros) return nullptr;
        for (const auto* sealed : {&*whole_zeros, &*short_zeros}) {
            const auto ciphertext =
                std::span(*sealed).subspan(PAYLOAD_NONCE.size(), sealed->size() - PAYLOAD_NONCE.size() - kTagLen);
            if (!std::ranges::equal(gcm->tag(ciphertext), tag_of(*sealed))) return nullptr;
        }
        return gcm;
    }

    bool covers(std::size_t text_len) const noexcept { return text_len <= keystream_.size(); }

    // out = in XOR keystream, for len <= the keystream length; `in` and
    // `out` do not overlap.
    void apply_keystream(const std::uint8_t* in, std::uint8_t* out, std::size_t len) const noexcept {
        const std::uint8_t* stream = keystream_.data();
        auto xor8 = [&](std::size_t i) {
            std::uint64_t a, b;
            std::memcpy(&a, in + i, 8);
            std::memcpy(&b, stream + i, 8);
            a ^= b;
            std::memcpy(out + i, &a, 8);
        };
        if (len < 8) {
            for (std::size_t i = 0; i < len; ++i) out[i] = in[i] ^ stream[i];
            return;
        }
        for (std::size_t i = 0; i + 8 <= len; i += 8) xor8(i);
        // The last few bytes: the last eight again, overlapping what is done
        // (the same result, since `out` is not `in`).
        if (len % 8 != 0) xor8(len - 8);
    }

    std::array<std::uint8_t, kTagLen> tag(std::span<const std::uint8_t> ciphertext) const noexcept {
        std::array<std::uint8_t, kTagLen> t = ghash_.digest_bytes(ciphertext);
        for (std::size_t i = 0; i < kTagLen; ++i) t[i] ^= tag_mask_[i];
        return t;
    }

    // Whether `received` is the tag of the ciphertext, in constant time.
    bool tag_matches(std::span<const std::uint8_t> ciphertext, const std::uint8_t* received) const noexcept {
        const auto expected = tag(ciphertext);
        std::uint64_t diff = 0;
        for (std::size_t i = 0; i < kTagLen; i += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, expected.data() + i, 8);
            std::memcpy(&b, received + i, 8);
            diff |= a ^ b;
        }
        return diff == 0;
    }

private:
    std::vector<std::uint8_t> keystream_;  // E(K, J0+1) || E(K, J0+2) || ...
    Ghash ghash_;
    std::array<std::uint8_t, kTagLen> tag_mask_;  // E(K, J0)
};

// Made on first use (thread-safe) and kept for the life of the process;
// nullptr if it could not be made, which is not tried again.
const FixedNonceGcm* fixed_nonce_gcm() {
    static NoDestructor<std::unique_ptr<const FixedNonceGcm>> gcm(FixedNonceGcm::make());
    return gcm->get();
}

}  // namespace

std::array<std::uint8_t, 16> derive_payload_key() { return payload_key(); }

Result<std::vector<std::uint8_t>, CipherError> encrypt_payload(std::span<const std::uint8_t> plaintext) {
    const FixedNonceGcm* gcm = fixed_nonce_gcm();
    if (!gcm || !gcm->covers(plaintext.size())) return openssl_encrypt(plaintext);

    std::vector<std::uint8_t> out(PAYLOAD_NONCE.size() + plaintext.size() + kTagLen);
    std::copy(PAYLOAD_NONCE.begin(), PAYLOAD_NONCE.end(), out.begin());
    std::uint8_t* body = out.data() + PAYLOAD_NONCE.size();
    gcm->apply_keystream(plaintext.data(), body, plaintext.size());
    const auto tag = gcm->tag(std::span(body, plaintext.size()));
    std::copy(tag.begin(), tag.end(), body + plaintext.size());
    return out;
}

Result<Unit, CipherError> decrypt_payload_into(std::span<const std::uint8_t> cipher_bytes,
                                               std::vector<std::uint8_t>& plaintext) {
    if (cipher_bytes.size() < kTagLen + 1) {
        plaintext.clear();
        return Err{CipherError{kTooShort}};
    }
    const std::size_t text_len = cipher_bytes.size() - kTagLen;
    const FixedNonceGcm* gcm = fixed_nonce_gcm();
    if (!gcm || !gcm->covers(text_len)) return openssl_decrypt_into(cipher_bytes, plaintext);

    const auto ciphertext = cipher_bytes.first(text_len);
    plaintext.resize(text_len);
    gcm->apply_keystream(ciphertext.data(), plaintext.data(), text_len);
    if (!gcm->tag_matches(ciphertext, cipher_bytes.data() + text_len)) {
        // Nothing of an unauthenticated plaintext leaves this function.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        plaintext.clear();
        return Err{CipherError{kDecryptFailed}};
    }
    return Unit{};
}

Result<std::vector<std::uint8_t>, CipherError> decrypt_payload(std::span<const std::uint8_t> cipher_bytes) {
    std::vector<std::uint8_t> plaintext;
    auto res = decrypt_payload_into(cipher_bytes, plaintext);
    if (!res) return Err{std::move(res).error()};
    return plaintext;
}

}  // namespace stridekit::cipher
