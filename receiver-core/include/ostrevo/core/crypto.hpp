// Digests, encodings and randomness shared by both programs (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace ostrevo::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::string to_hex(const std::uint8_t* bytes, std::size_t size);  // lowercase
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that come in pieces. A failure of the library makes the hasher fail for
// good: finish() then has no digest, and the caller hashes the whole some other way or gives up.
class Sha256 {
 public:
  Sha256();

  void update(std::string_view bytes);
  // The digest of everything given, once; the hasher is spent afterwards.
  std::optional<Sha256Digest> finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;  // null once failed or spent
};

// n random bytes from the operating system, as 2n lowercase hex digits; nullopt when the
// random source fails.
std::optional<std::string> random_hex(std::size_t n);

// Standard alphabet, with "=" padding.
std::string base64_encode(const std::uint8_t* bytes, std::size_t size);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Why strict decoding failed; text() gives "Invalid symbol {byte}, offset {i}.",
// "Invalid last symbol {byte}, offset {i}.", "Invalid input length: {n}" or "Invalid padding".
struct Base64Error {
  enum class Kind { invalid_symbol, invalid_last_symbol, invalid_length, invalid_padding };
  Kind kind;
  std::uint8_t byte = 0;
  std::size_t offset = 0;  // offset of the symbol, or the symbol count for invalid_length
  std::string text() const;
  bool operator==(const Base64Error&) const = default;
};

// Standard alphabet, canonical padding required, unused bits of the last symbol must be
// zero; no white space or line breaks accepted. The empty text decodes to no bytes.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// The DER of a PEM file's certificate: every line not starting with "-----" joined (CRLF
// treated as LF, nothing trimmed), then strictly Base64-decoded.
std::expected<std::vector<std::uint8_t>, Base64Error> pem_body(std::string_view pem_text);

// "SHA256:" + padded standard Base64 of SHA-256 of the PEM's DER bytes (51 characters).
std::expected<std::string, Base64Error> certificate_fingerprint(std::string_view pem_text);

}  // namespace ostrevo::core
