#include "signing.hpp"

#include "api/auth.hpp"
#include "ostrevo/core/crypto.hpp"
#include "tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace ostrevo::bench {
namespace {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<Signer, std::string> Signer::load(const std::string& pem_file,
                                                std::string device_id) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(pem_file.c_str(), "rb"));
  if (!file) return std::unexpected("cannot open " + pem_file);
  PkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_error(pem_file));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return std::unexpected(pem_file + " does not hold an RSA key");
  return Signer(std::move(key), std::move(device_id));
}

std::expected<std::string, std::string> Signer::public_key_base64() const {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key_.get(), &der);
  if (size <= 0) return std::unexpected(openssl_error("i2d_PUBKEY"));
  std::string text = core::base64_encode(der, static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return text;
}

std::expected<Headers, std::string> Signer::headers(std::string_view method, std::string_view path,
                                                    std::string_view body_sha256_hex) const {
  const auto timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const auto nonce = core::random_hex(16);
  if (!nonce) return std::unexpected(std::string("the operating system's random source failed"));
  const std::string message = api::signed_string(method, path, timestamp, *nonce, body_sha256_hex);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected(openssl_error("signing"));
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected(openssl_error("signing"));
  return Headers{{"x-device-id", device_id_},
                 {"x-timestamp", std::to_string(timestamp)},
                 {"x-nonce", *nonce},
                 {"x-signature", core::base64_encode(signature.data(), size)}};
}

}  // namespace ostrevo::bench
