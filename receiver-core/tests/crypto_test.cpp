/*
 * Tests the crypto helpers: SHA-256 digests, random hex, strict base64, and the certificate
 * fingerprint built on top of them. A fingerprint is pem_body's decoded bytes, hashed with sha256
 * and base64 encoded after a "SHA256:" prefix, so its tests check both that chain and how line
 * endings and stray characters in the PEM text reach the base64 decoder.
 */
#include "ostrevo/core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ostrevo::core {
namespace {

// Turns decoded bytes back into a string so they can be compared with plain text.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// 32 random bytes give 64 lowercase hex characters; eight draws must all differ, and a request for
// zero bytes gives an empty string.
TEST(RandomHex, LengthAlphabetAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string hex = random_hex(32).value();
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(random_hex(0), "");
}

TEST(Base64, RoundTripsEveryTailLength) {
  // Inputs of 0 to 6 bytes cover every length remainder and both padding forms; the last two rows
  // produce the '/' and '+' symbols.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().text();
    EXPECT_EQ(text_of(*decoded), plain);
  }
}

TEST(Base64, StrictDecodingErrors) {
  // The decoder takes no whitespace or URL-safe symbols, accepts '=' only as final padding, needs
  // a length that is a multiple of 4, and rejects a last symbol carrying bits that would be
  // dropped. For example, "Zm9vY" has length 5, which is a length error, while "Zm9vYg" has length
  // 6, which is valid except for the missing padding, so it gets the padding error instead.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
      {"Zm\nv", "Invalid symbol 10, offset 2."},
      {"Zm9v-_8=", "Invalid symbol 45, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vYmFyZ", "Invalid input length: 9"},
      {"Zm9vYg", "Invalid padding"},
      {"Zm9vYmE", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& [input, message] : cases) {
    auto decoded = base64_decode(input);
    ASSERT_FALSE(decoded) << input;
    EXPECT_EQ(decoded.error().text(), message) << input;
  }
}

// PEM-shaped text with 64-character lines; the fingerprint hashes whatever bytes it decodes to.
constexpr std::string_view kCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfDCCASOgAwIBAgIUX1tq3ioJa8a4nH9Z6hIzhI5lLgUwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MB4XDTI0MDEwMTAwMDAwMFoXDTM0MDEwMTAw\n"
    "MDAwMFowFDESMBAGA1UEAwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAE\n"
    "-----END CERTIFICATE-----\n";

// The next search starts after the inserted text, so replacing "\n" with "\r\n" never finds its
// own output again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(CertificateFingerprint, LineEndsDoNotMatterButSpacesDo) {
  auto lf = certificate_fingerprint(kCertificatePem);
  ASSERT_TRUE(lf) << lf.error().text();
  // 32 digest bytes encode to 44 base64 characters ending in one '=', and with the 7-character
  // prefix that makes 51.
  EXPECT_EQ(lf->size(), 51u);
  EXPECT_TRUE(lf->starts_with("SHA256:"));
  EXPECT_TRUE(lf->ends_with("="));

  auto der = pem_body(kCertificatePem);
  ASSERT_TRUE(der);
  const Sha256Digest digest = sha256(text_of(*der));
  EXPECT_EQ(*lf, "SHA256:" + base64_encode(digest.data(), digest.size()));

  const std::string pem(kCertificatePem);
  // CRLF line ends and a missing final newline give the same fingerprint as the original text.
  EXPECT_EQ(certificate_fingerprint(replace_all(pem, "\n", "\r\n")), lf);
  EXPECT_EQ(certificate_fingerprint(pem.substr(0, pem.size() - 1)), lf);

  // A space after the first body line lands at offset 64 of the joined text.
  const std::string spaced = replace_all(pem, "LgUwCgYIKoZIzj0EAwIw\n", "LgUwCgYIKoZIzj0EAwIw \n");
  auto failed = certificate_fingerprint(spaced);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Invalid symbol 32, offset 64.");

  // A carriage return that does not end a line stays part of it.
  auto lone_cr = certificate_fingerprint(replace_all(pem, "AQcDQgAE\n", "AQcDQgAE\r"));
  // The carriage return is left inside the joined body, where the decoder rejects it.
  ASSERT_FALSE(lone_cr);
}

TEST(PemBody, DropsOnlyLinesStartingWithFiveDashes) {
  // Only lines starting with five dashes are dropped, wherever they appear; the other lines are
  // joined and decoded, so "Zm9v" and "YmFy" give "foobar".
  auto joined = pem_body("-----A\nZm9v\n-----B\n-----C\nYmFy\n");
  ASSERT_TRUE(joined);
  EXPECT_EQ(text_of(*joined), "foobar");

  // "----" is kept as body text and joins to "Zm9v----", so the first '-' (45) fails at offset 4.
  auto four_dashes = pem_body("-----BEGIN X-----\nZm9v\n----\n");
  ASSERT_FALSE(four_dashes);
  EXPECT_EQ(four_dashes.error().text(), "Invalid symbol 45, offset 4.");

  auto empty = pem_body("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace ostrevo::core
