// Placeholder until the cipher lands.
#include "encrypt/aes_gcm.hpp"

namespace stridekit::encrypt {

std::array<std::uint8_t, 16> derive_payload_key() { return {}; }
Result<std::vector<std::uint8_t>, CipherError> encrypt_payload(std::span<const std::uint8_t>) {
    return Err{CipherError{"AES-GCM encryption failed"}};
}
Result<std::vector<std::uint8_t>, CipherError> decrypt_payload(std::span<const std::uint8_t>) {
    return Err{CipherError{"AES-GCM decryption or verification failed"}};
}
Result<Unit, CipherError> decrypt_payload_into(std::span<const std::uint8_t>, std::vector<std::uint8_t>&) {
    return Err{CipherError{"AES-GCM decryption or verification failed"}};
}

}  // namespace stridekit::encrypt
