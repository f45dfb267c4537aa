// A phone's side of signed requests: its RSA key and the four headers of each request.
#pragma once

#include "message.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ostrevo::bench {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class Signer {
 public:
  // An RSA private key from a PEM file, for the paired device `device_id`.
  static std::expected<Signer, std::string> load(const std::string& pem_file,
                                                 std::string device_id);
  const std::string& device_id() const { return device_id_; }
  // Padded standard Base64 of the DER SubjectPublicKeyInfo, as a phone pairs with it.
  std::expected<std::string, std::string> public_key_base64() const;
  // x-device-id, x-timestamp (now), x-nonce (fresh) and x-signature for one request.
  std::expected<Headers, std::string> headers(std::string_view method, std::string_view path,
                                              std::string_view body_sha256_hex) const;

 private:
  Signer(PkeyPtr key, std::string device_id)
      : key_(std::move(key)), device_id_(std::move(device_id)) {}
  PkeyPtr key_;
  std::string device_id_;
};

}  // namespace ostrevo::bench
