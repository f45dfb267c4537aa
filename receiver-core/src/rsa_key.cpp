/*
 * Verifies device signatures with RSA public keys: a stored Base64 key is decoded, checked by a
 * small DER parser, and only then handed to OpenSSL. acceptable_key walks the SubjectPublicKeyInfo
 * with take and unsigned_integer and returns the modulus length in bytes, which DeviceKey keeps
 * beside the OpenSSL key. verifies runs the raw public-key operation without padding. It then
 * compares the whole recovered block with a PKCS#1 v1.5 SHA-256 encoding that it builds itself.
 */
#include "rsa_key.hpp"

#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/device_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace ostrevo::core::detail {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kObjectIdentifier = 0x06;
// Compared byte for byte with the contents of the algorithm OBJECT IDENTIFIER; any other algorithm
// is refused.
constexpr std::array<std::uint8_t, 9> kRsaEncryption = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                        0x0d, 0x01, 0x01, 0x01};
constexpr std::size_t kMaxModulusBits = 4096;
constexpr std::uint64_t kMaxExponent = (std::uint64_t{1} << 33) - 1;

// DigestInfo of SHA-256 (RFC 8017, section 9.2, note 1), followed by the digest.
constexpr std::array<std::uint8_t, 19> kSha256DigestInfo = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Takes one element with the given tag off the front of input. Only DER is accepted: definite
// lengths in their shortest form.
std::optional<Bytes> take(Bytes& input, std::uint8_t tag) {
  if (input.size() < 2 || input[0] != tag) return std::nullopt;
  std::size_t length = input[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // In the long form, for example 0x82, the low seven bits give how many length bytes follow.
    // The code refuses zero length bytes, more than four, a header cut off by the end of input,
    // and a leading zero length byte, because that is not the shortest form.
    if (count == 0 || count > 4 || input.size() < 2 + count || input[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[2 + i];
    // A long-form length below 0x80 would fit the short form, so it is not DER; for example 30 81
    // 7f is refused.
    if (length < 0x80) return std::nullopt;
    header += count;
  }
  // At this point header is never larger than input.size(), so the subtraction cannot wrap. A
  // length that runs past the input is refused.
  if (input.size() - header < length) return std::nullopt;
  Bytes value = input.subspan(header, length);
  input = input.subspan(header + length);
  return value;
}

// The magnitude of a non-negative, minimally encoded INTEGER, without its sign byte.
std::optional<Bytes> unsigned_integer(Bytes& input) {
  auto value = take(input, kInteger);
  // Empty contents and a set top bit, which would mean a negative number, are refused.
  if (!value || value->empty() || ((*value)[0] & 0x80)) return std::nullopt;
  if (value->size() > 1 && (*value)[0] == 0) {
    // A leading zero byte is allowed only when the next byte has its top bit set. For example 00
    // 80 gives the magnitude 80, while 00 7f is refused as not minimal.
    if (!((*value)[1] & 0x80)) return std::nullopt;
    return value->subspan(1);
  }
  if ((*value)[0] == 0) return value->subspan(1);  // the number zero
  return value;
}

std::size_t bit_length(Bytes magnitude) {
  if (magnitude.empty()) return 0;
  // Example: the magnitude 01 00 gives 8 bits for the low byte plus 1 for the top byte, 9 in all.
  std::size_t bits = (magnitude.size() - 1) * 8;
  for (std::uint8_t top = magnitude[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

// Checks the structure and the limits on the key; returns the modulus length in bytes.
std::optional<std::size_t> acceptable_key(Bytes der) {
  auto info = take(der, kSequence);
  if (!info || !der.empty()) return std::nullopt;
  auto algorithm = take(*info, kSequence);
  if (!algorithm) return std::nullopt;
  auto oid = take(*algorithm, kObjectIdentifier);
  if (!oid || !std::ranges::equal(*oid, kRsaEncryption)) return std::nullopt;
  auto parameters = take(*algorithm, kNull);
  if (!parameters || !parameters->empty() || !algorithm->empty()) return std::nullopt;
  auto key_bits = take(*info, kBitString);
  // The first BIT STRING byte counts unused bits and must be zero.
  if (!key_bits || !info->empty() || key_bits->empty() || (*key_bits)[0] != 0) return std::nullopt;

  Bytes key = key_bits->subspan(1);
  auto rsa_key = take(key, kSequence);
  if (!rsa_key || !key.empty()) return std::nullopt;
  auto modulus = unsigned_integer(*rsa_key);
  auto exponent = unsigned_integer(*rsa_key);
  if (!modulus || !exponent || !rsa_key->empty()) return std::nullopt;

  const std::size_t modulus_bits = bit_length(*modulus);
  if (modulus_bits == 0 || modulus_bits > kMaxModulusBits || !(modulus->back() & 1)) {
    return std::nullopt;
  }
  // This keeps the exponent to at most five bytes, so the shift loop below cannot overflow 64
  // bits. The next check then trims it to kMaxExponent.
  if (bit_length(*exponent) > 34) return std::nullopt;
  std::uint64_t e = 0;
  for (std::uint8_t byte : *exponent) e = (e << 8) | byte;
  if (e < 3 || !(e & 1) || e > kMaxExponent) return std::nullopt;
  // Only a modulus of at most 64 bits fits in n, so the e < n check is made for those alone.
  if (modulus_bits <= 64) {
    std::uint64_t n = 0;
    for (std::uint8_t byte : *modulus) n = (n << 8) | byte;
    if (e >= n) return std::nullopt;
  }
  // The length counts the magnitude without any sign byte. For example, a 2048-bit modulus stored
  // as 257 bytes with a leading zero gives 256.
  return modulus->size();
}

}  // namespace

bool verify_rsa_signature(std::string_view key_text, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message) {
  const auto key = DeviceKey::parse(key_text);
  return key && key->verifies(signature, message);
}

}  // namespace ostrevo::core::detail

namespace ostrevo::core {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

}  // namespace

// acceptable_key runs before d2i_PUBKEY, so OpenSSL only sees input whose outer SEQUENCE already
// covers every byte. The base id check then refuses any key type other than RSA.
std::optional<DeviceKey> DeviceKey::parse(std::string_view key_text) {
  auto der = base64_decode(key_text);
  if (!der) return std::nullopt;
  const auto modulus_size = detail::acceptable_key(*der);
  if (!modulus_size) return std::nullopt;
  const unsigned char* cursor = der->data();
  std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())),
                                EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
  return DeviceKey(std::move(key), *modulus_size);
}

bool DeviceKey::verifies(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> message) const {
  using detail::kSha256DigestInfo;
  // EMSA-PKCS1-v1_5 needs room for 0x00 0x01, eight 0xff, 0x00 and the DigestInfo.
  constexpr std::size_t kEncodedDigestSize = kSha256DigestInfo.size() + 32;
  const std::size_t k = modulus_size_;
  // kEncodedDigestSize is 19 + 32 = 51, so k must be at least 62 bytes, and the signature must be
  // exactly k bytes long.
  if (k < kEncodedDigestSize + 11 || signature.size() != k) return false;

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key_.get(), nullptr));
  // RSA_NO_PADDING makes OpenSSL return the raw block, which leaves every padding check to the
  // comparison below.
  if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1) {
    return false;
  }
  // The raw public operation refuses a signature not smaller than the modulus.
  std::vector<std::uint8_t> recovered(k);
  std::size_t recovered_size = recovered.size();
  if (EVP_PKEY_verify_recover(context.get(), recovered.data(), &recovered_size, signature.data(),
                              signature.size()) != 1 ||
      recovered_size != k) {
    return false;
  }

  std::vector<std::uint8_t> expected(k, 0xff);
  expected[0] = 0x00;
  expected[1] = 0x01;
  // For k = 256, info_at is 205 and expected[204] is the separating 0x00, so bytes 2 through 203
  // stay 0xff.
  const std::size_t info_at = k - kEncodedDigestSize;
  expected[info_at - 1] = 0x00;
  std::ranges::copy(kSha256DigestInfo, expected.begin() + static_cast<std::ptrdiff_t>(info_at));
  const Sha256Digest digest =
      sha256(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  std::ranges::copy(
      digest, expected.begin() + static_cast<std::ptrdiff_t>(info_at + kSha256DigestInfo.size()));
  // CRYPTO_memcmp compares all k bytes in time that does not depend on where they differ. Any
  // deviation in the padding, DigestInfo or digest fails.
  return CRYPTO_memcmp(recovered.data(), expected.data(), k) == 0;
}

}  // namespace ostrevo::core
