/*
 * Pins the exact JSON text of the pairing payload and of the receiver status. It also checks how
 * the certificate fingerprint is read from receiver-cert.pem in a state directory, and what
 * local_address returns. The JSON checks compare whole strings, so key order, escaping and the
 * lack of spaces are all part of what is tested.
 */
#include "pairing_payload.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/json.hpp"
#include "receiver_status.hpp"
#include "test_support.hpp"

namespace ostrevo {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(PairingPayload, CompactJsonWithTheNineKeysInOrder) {
  // Only five fields are set here. version, service, protocol and port come out with the fixed
  // values the expected text shows.
  PairingPayload payload;
  payload.address = "192.168.1.20";
  payload.pairing_id = std::string(64, 'a');
  payload.one_time_secret = std::string(64, 'b');
  payload.server_certificate_sha256 = "SHA256:x";
  payload.expires_at = 1700000300;
  EXPECT_EQ(to_json(payload),
            "{\"version\":1,\"service\":\"ostrevo\",\"protocol\":\"https\","
            "\"address\":\"192.168.1.20\",\"port\":43821,\"pairingId\":\"" +
                std::string(64, 'a') + "\",\"oneTimeSecret\":\"" + std::string(64, 'b') +
                "\",\"serverCertificateSha256\":\"SHA256:x\",\"expiresAt\":1700000300}");
}

TEST(ReceiverStatusJson, CompactWithTheFiveKeysInOrder) {
  // A default status has ready false, error null and empty device and batch lists.
  ReceiverStatus status;
  status.address = "192.168.1.20:43821";
  EXPECT_EQ(core::to_json(status),
            R"({"ready":false,"error":null,"address":"192.168.1.20:43821","devices":[],)"
            R"("batches":[]})");
  status.ready = true;
  status.error = "Receiver stopped.\n\"quoted\"";
  // The device state prints in upper case, as REVOKED.
  status.devices = {{"d1", "Pixel", "android", core::DeviceState::revoked}};
  // Batch fields are given in the printed order: id, device name, directory, total, published,
  // received bytes and total bytes.
  status.batches = {{"b1", "Pixel", "2024/a", 3, 1, 150, 600}};
  EXPECT_EQ(core::to_json(status),
            R"({"ready":true,"error":"Receiver stopped.\n\"quoted\"",)"
            R"("address":"192.168.1.20:43821",)"
            R"("devices":[{"id":"d1","name":"Pixel","platform":"android","state":"REVOKED"}],)"
            R"("batches":[{"id":"b1","device_name":"Pixel","directory":"2024/a","total":3,)"
            R"("published":1,"received_bytes":150,"total_bytes":600}]})");
}

TEST(PairingPayload, CertificateFingerprintOfTheStateDirectory) {
  // The body lines join to "AAECAwQF", the bytes 0 to 5.
  const std::uint8_t der[] = {0, 1, 2, 3, 4, 5};
  // The fingerprint is SHA256: followed by the standard base64 of the SHA-256 digest of the
  // decoded certificate body.
  const auto digest = core::sha256(std::string_view(reinterpret_cast<const char*>(der), 6));
  const std::string expected = "SHA256:" + core::base64_encode(digest.data(), digest.size());
  struct Case {
    std::string pem;
    std::expected<std::string, std::string> result;
  };
  // The body lines are joined whether they end in LF or CRLF. A space inside a line is rejected at
  // its offset in the joined text, 4 here. A short group fails on padding, and a file that is not
  // UTF-8 fails before any decoding.
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAAEC\nAwQF\n-----END CERTIFICATE-----\n", expected},
      {"-----BEGIN CERTIFICATE-----\r\nAAEC\r\nAwQF\r\n-----END CERTIFICATE-----\r\n", expected},
      {"-----BEGIN CERTIFICATE-----\nAAEC \nAwQF\n-----END CERTIFICATE-----\n",
       std::unexpected(std::string("Invalid symbol 32, offset 4."))},
      {"-----BEGIN CERTIFICATE-----\nAAE\n-----END CERTIFICATE-----\n",
       std::unexpected(std::string("Invalid padding"))},
      {"-----BEGIN\xff\nAAECAwQF\n",
       std::unexpected(std::string("stream did not contain valid UTF-8"))},
      // NUL is valid UTF-8; the decoder rejects it.
      {std::string("-----B\nAAEC\0AwQF\n", 17),
       std::unexpected(std::string("Invalid symbol 0, offset 4."))},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir.path() / "receiver-cert.pem", c.pem);
    EXPECT_EQ(receiver_certificate_fingerprint(dir.path()), c.result) << c.pem;
  }
  // A directory without the certificate file reports the open error in the os error form.
  TempDir empty;
  EXPECT_EQ(receiver_certificate_fingerprint(empty.path()),
            std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(LocalAddress, FallsBackToLoopbackText) {
  // A loopback route or an unusable target both give the fallback; nothing is ever sent.
  EXPECT_EQ(local_address("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(local_address("not an address"), "127.0.0.1");
  in_addr parsed{};
  // With no argument, the result must still be a dotted IPv4 address that inet_pton accepts.
  EXPECT_EQ(inet_pton(AF_INET, local_address().c_str(), &parsed), 1);
}

}  // namespace
}  // namespace ostrevo
