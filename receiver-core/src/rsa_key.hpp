// Device public keys: strict parsing of the stored form and PKCS#1 v1.5 SHA-256 verification.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ostrevo::core::detail {

// True when key_text is canonical padded Base64 of an acceptable RSA SubjectPublicKeyInfo and
// signature is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of message under that key.
bool verify_rsa_signature(std::string_view key_text, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message);

}  // namespace ostrevo::core::detail
