// The pairing QR code's content: where the receiver listens, its certificate fingerprint and a
// fresh pairing session.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrevo {

inline constexpr std::string_view kReceiverUnavailable =
    "Receiver is unavailable; check receiver.log";

struct PairingPayload {
  std::uint32_t version = 1;
  std::string service = "ostrevo";
  std::string protocol = "https";
  std::string address;
  std::uint16_t port = 43821;
  std::string pairing_id;
  std::string one_time_secret;
  std::string server_certificate_sha256;
  std::int64_t expires_at = 0;
};

// Compact JSON with the keys "version", "service", "protocol", "address", "port",
// "pairingId", "oneTimeSecret", "serverCertificateSha256", "expiresAt" in this order.
std::string to_json(const PairingPayload& payload);

// The fingerprint of receiver-cert.pem in the state directory, or the error text of reading
// or decoding it.
std::expected<std::string, std::string> receiver_certificate_fingerprint(
    const std::filesystem::path& state_dir);

}  // namespace ostrevo
