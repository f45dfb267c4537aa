// A paired device's public key, parsed once from its stored text, for checking many signatures:
// the strict form the request-signature check accepts (canonical padded Base64 of a DER RSA
// SubjectPublicKeyInfo within the size and exponent limits) and RSASSA-PKCS1-v1_5 with SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

struct evp_pkey_st;

namespace ostrevo::core {

class DeviceKey {
 public:
  // Nullopt for a key that never authenticates.
  static std::optional<DeviceKey> parse(std::string_view key_text);

  // Whether `signature` is this key's signature of `message`. Thread-safe: copies share the key.
  bool verifies(std::span<const std::uint8_t> signature,
                std::span<const std::uint8_t> message) const;

 private:
  DeviceKey(std::shared_ptr<evp_pkey_st> key, std::size_t modulus_size)
      : key_(std::move(key)), modulus_size_(modulus_size) {}

  std::shared_ptr<evp_pkey_st> key_;
  std::size_t modulus_size_;
};

}  // namespace ostrevo::core
