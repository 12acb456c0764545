// The payload cipher on OpenSSL 3 libcrypto.
//
// The key and the nonce never change, so the expensive parts are done once:
// the key is derived once, the AES-128-GCM implementation is fetched once,
// and every thread keeps one encryption and one decryption context with the
// cipher and the key already set. Per payload only the nonce is set again,
// which resets the GCM state.
#include "encrypt/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

namespace stridekit::encrypt {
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

}  // namespace

std::array<std::uint8_t, 16> derive_payload_key() { return payload_key(); }

Result<std::vector<std::uint8_t>, CipherError> encrypt_payload(std::span<const std::uint8_t> plaintext) {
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

Result<Unit, CipherError> decrypt_payload_into(std::span<const std::uint8_t> cipher_bytes,
                                               std::vector<std::uint8_t>& plaintext) {
    plaintext.clear();
    if (cipher_bytes.size() < kTagLen + 1) return Err{CipherError{kTooShort}};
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

Result<std::vector<std::uint8_t>, CipherError> decrypt_payload(std::span<const std::uint8_t> cipher_bytes) {
    std::vector<std::uint8_t> plaintext;
    auto res = decrypt_payload_into(cipher_bytes, plaintext);
    if (!res) return Err{std::move(res).error()};
    return plaintext;
}

}  // namespace stridekit::encrypt
