// The payload cipher: AES-128-GCM under a fixed key derived with HKDF-SHA256
// from two constant labels, with a fixed nonce.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace stridekit::cipher {

inline constexpr std::array<std::uint8_t, 12> PAYLOAD_NONCE = {0x5A, 0x1C, 0xE7, 0x30, 0x9B, 0x44,
                                                               0xD2, 0x6F, 0x08, 0xB3, 0x71, 0xCE};
inline constexpr std::size_t kTagLen = 16;

struct CipherError {
    std::string message;  // one of the four exact texts
};

// HKDF-SHA256(salt = empty, ikm = PAYLOAD_KEY_IKM, info = PAYLOAD_KEY_INFO), first 16 bytes.
std::array<std::uint8_t, 16> derive_payload_key();

// nonce (12) + ciphertext (n) + tag (16)
Result<std::vector<std::uint8_t>, CipherError> encrypt_payload(std::span<const std::uint8_t> plaintext);

// ciphertext (m - 16) + tag (16) -> plaintext (m - 16); m must be at least 17.
Result<std::vector<std::uint8_t>, CipherError> decrypt_payload(std::span<const std::uint8_t> cipher_bytes);

// The same, into a caller's reusable buffer (resized to the plaintext size;
// wiped and emptied on failure). For the receive path.
Result<Unit, CipherError> decrypt_payload_into(std::span<const std::uint8_t> cipher_bytes,
                                               std::vector<std::uint8_t>& plaintext);

}  // namespace stridekit::cipher
