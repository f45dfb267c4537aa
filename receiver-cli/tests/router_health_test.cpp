/*
 * Tests two fixed endpoints through the ServiceTest fixture. Health answers a constant JSON body
 * even when the store's database cannot be opened. The certificate endpoint reads
 * receiver-cert.pem from the state directory and answers its SHA-256 fingerprint. pem builds that
 * file from fixed base64 text with a chosen line end, and expected_fingerprint computes the answer
 * with OpenSSL directly, so the check shares no code with the handler. Unreadable or missing files
 * answer 500 with an empty body.
 */
#include "router_support.hpp"

#include <openssl/evp.h>

namespace ostrevo::router_test {
namespace {

// A PEM file shape around some DER bytes; no certificate parser ever looks inside.
const std::string kDerBase64 =
    "MIIBfTCCASOgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC"
    "MBMxETAPBgNVBAMMCG9zdHJldm8wHhcNMjQwMTAxMDAwMDAwWhcNMzQwMTAxMDAw"
    "MDAwWjATMREwDwYDVQQDDAhvc3RyZXZvMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcD"
    "QgAE";

// Splits the base64 into lines of 64 characters between the marker lines. With final_line_end
// false, the END marker has no line end after it.
std::string pem(std::string_view line_end, bool final_line_end = true) {
  std::string text = "-----BEGIN CERTIFICATE-----" + std::string(line_end);
  for (std::size_t i = 0; i < kDerBase64.size(); i += 64) {
    text += kDerBase64.substr(i, 64) + std::string(line_end);
  }
  text += "-----END CERTIFICATE-----";
  if (final_line_end) text += line_end;
  return text;
}

// The fingerprint computed independently of the receiver's helpers.
std::string expected_fingerprint() {
  // Decoded bytes never outnumber the base64 characters, so this buffer is large enough.
  std::vector<unsigned char> der(kDerBase64.size());
  const int decoded =
      EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(kDerBase64.data()),
                      static_cast<int>(kDerBase64.size()));
  // EVP_DecodeBlock counts the bytes that padding stands for; this body has none.
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der.data(), static_cast<std::size_t>(decoded), digest, &size, EVP_sha256(), nullptr);
  // 32 digest bytes encode to 44 base64 characters, plus the null that EVP_EncodeBlock writes,
  // hence 45.
  unsigned char encoded[45];
  EVP_EncodeBlock(encoded, digest, 32);
  // "SHA256:" is 7 characters, so the whole string is 51 long, as the test below asserts.
  return "SHA256:" + std::string(reinterpret_cast<const char*>(encoded), 44);
}

TEST_F(ServiceTest, HealthAnswersItsFixedBodyWhateverTheStore) {
  // The database is gone; health does not care.
  fs::remove(store().database_path());
  // A directory at the database path makes any open of the database fail.
  fs::create_directory(store().database_path());
  auto request = make_request("GET", "/v1/health");
  const auto response = send(request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"protocol_version":1,"service":"ostrevo-receiver"})");
  EXPECT_EQ(header_value(response, "content-type"), "application/json");
}

TEST_F(ServiceTest, CertificateFingerprintIgnoresLineEnds) {
  const std::string expected = R"({"sha256":")" + expected_fingerprint() + R"("})";
  ASSERT_EQ(expected_fingerprint().size(), 51u);
  for (const auto& [text, label] : {std::pair{pem("\n"), "LF"}, std::pair{pem("\r\n"), "CRLF"},
                                    std::pair{pem("\n", false), "no final line end"}}) {
    SCOPED_TRACE(label);
    write_file(state_dir() / "receiver-cert.pem", text);
    auto request = make_request("GET", "/v1/receiver/certificate");
    const auto response = send(request);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, expected);
  }
}

TEST_F(ServiceTest, UnreadableCertificateIs500) {
  std::string trailing_space = pem("\n");
  // The marker line is 27 characters plus its newline, so the first newline at or after offset 30
  // ends the first base64 line; the space goes just before it.
  trailing_space.insert(trailing_space.find('\n', 30), " ");
  std::string not_utf8 = pem("\n");
  not_utf8.insert(0, "\xFF");  // the marker line is dropped, but the file is not text
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {trailing_space, "trailing space"},
      {not_utf8, "not UTF-8"},
      {"-----BEGIN CERTIFICATE-----\nQUJD\nRA\n-----END CERTIFICATE-----\n", "bad padding"},
      {std::nullopt, "missing"},
  };
  for (const auto& [text, label] : cases) {
    SCOPED_TRACE(label);
    // Removing the file first leaves the missing case with no file. fs::remove on an absent path
    // just returns false.
    fs::remove(state_dir() / "receiver-cert.pem");
    if (text) write_file(state_dir() / "receiver-cert.pem", *text);
    auto request = make_request("GET", "/v1/receiver/certificate");
    const auto response = send(request);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "");
  }
}

}  // namespace
}  // namespace ostrevo::router_test
