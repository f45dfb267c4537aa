/*
 * Builds the pairing QR code's JSON. create_pairing_payload first requires a running, ready
 * receiver through receiver_status, then opens the store in the state directory, reads the
 * receiver certificate's fingerprint and asks the store for a new invitation stamped with the
 * current Unix time. The invitation's id, secret and expiry, the fingerprint and the local address
 * fill a PairingPayload whose version, service, protocol and port keep their defaults, and to_json
 * serializes it.
 */
#include "pairing_payload.hpp"

#include <boost/json.hpp>

#include "ostrevo/core/clock.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/store.hpp"
#include "ostrevo/core/utf8.hpp"
#include "page_commands.hpp"
#include "program_stop.hpp"
#include "receiver_status.hpp"

namespace ostrevo {

// A boost::json::object keeps insertion order, so the keys come out in exactly the order they are
// assigned here.
std::string to_json(const PairingPayload& payload) {
  boost::json::object object;
  object["version"] = payload.version;
  object["service"] = payload.service;
  object["protocol"] = payload.protocol;
  object["address"] = payload.address;
  object["port"] = payload.port;
  object["pairingId"] = payload.pairing_id;
  object["oneTimeSecret"] = payload.one_time_secret;
  object["serverCertificateSha256"] = payload.server_certificate_sha256;
  object["expiresAt"] = payload.expires_at;
  return boost::json::serialize(object);
}

std::expected<std::string, std::string> receiver_certificate_fingerprint(
    const std::filesystem::path& state_dir) {
  auto pem = core::read_file(state_dir / core::kCertificateFile);
  if (!pem) return std::unexpected(core::os_error_text(pem.error()));
  // Invalid UTF-8 in the PEM is rejected with its own error text before the bytes reach the
  // fingerprint decoder.
  if (!core::is_valid_utf8(*pem)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  auto fingerprint = core::certificate_fingerprint(*pem);
  if (!fingerprint) return std::unexpected(fingerprint.error().text());
  return *fingerprint;
}

CommandResult create_pairing_payload(ReceiverProcess& process) {
  auto status = receiver_status(process);
  if (!status) return std::unexpected(status.error());
  // A child that has exited, or that does not answer on the port, yields the generic unavailable
  // text rather than the status's own error.
  if (!status->ready) return std::unexpected(std::string(kReceiverUnavailable));

  const std::filesystem::path state_dir = state_directory_or_stop();
  auto store = core::ReceiverStore::open(state_dir);
  if (!store) return std::unexpected(store.error().text());
  auto fingerprint = receiver_certificate_fingerprint(state_dir);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  const auto now = core::unix_time_now();
  if (!now) return std::unexpected(std::string("second time provided was later than self"));
  auto invitation = store->create_pairing(*now);
  if (!invitation) {
    // Without random secrets no pairing can ever be offered safely.
    if (invitation.error().kind == core::StoreError::Kind::random_source_failed) {
      stop_program(invitation.error().text());
    }
    return std::unexpected(invitation.error().text());
  }

  PairingPayload payload;
  payload.address = local_address();
  payload.pairing_id = std::move(invitation->pairing_id);
  payload.one_time_secret = std::move(invitation->one_time_secret);
  payload.server_certificate_sha256 = std::move(*fingerprint);
  payload.expires_at = invitation->expires_at;
  return to_json(payload);
}

}  // namespace ostrevo
