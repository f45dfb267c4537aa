/*
 * Pairs devices through one-time invitations and looks up and revokes paired devices.
 * create_pairing draws a random id and secret, stores only the secret's SHA-256 with an expiry,
 * and hands the plain secret back. pair_device later consumes that session and records the device
 * within one transaction. The lookups return only devices whose pairing_state is 'ACTIVE', and
 * revoke_device moves a device out of that state.
 */
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/store.hpp"

#include "sqlite.hpp"

#include <limits>

namespace ostrevo::core {

namespace {

// This is added to now to set the expiry: 300 seconds when now is Unix seconds, as unix_time_now
// gives.
constexpr std::int64_t kPairingLifetime = 300;

std::span<const std::uint8_t> bytes_of(const Sha256Digest& digest) {
  return {digest.data(), digest.size()};
}

}  // namespace

std::expected<PairingInvitation, StoreError> ReceiverStore::create_pairing(std::int64_t now) const {
  PairingInvitation invitation;
  // Each value is 32 random bytes written as 64 hex characters; a failing random source ends the
  // call with random_source_failed before anything is stored.
  for (std::string* secret : {&invitation.pairing_id, &invitation.one_time_secret}) {
    auto drawn = random_hex(32);
    if (!drawn) {
      StoreError error;
      error.kind = StoreError::Kind::random_source_failed;
      return std::unexpected(std::move(error));
    }
    *secret = *std::move(drawn);
  }
  // Saturates instead of overflowing: a now within 300 of the int64 maximum expires at the
  // maximum.
  invitation.expires_at = now > std::numeric_limits<std::int64_t>::max() - kPairingLifetime
                              ? std::numeric_limits<std::int64_t>::max()
                              : now + kPairingLifetime;
  // Only this hash is stored; the plain secret exists only in the returned invitation.
  const Sha256Digest secret_hash = sha256(invitation.one_time_secret);

  auto stored = detail::with_connection(*this, [&](const Connection& connection) {
    return detail::execute(
        connection, "INSERT INTO pairing_sessions(id, secret_hash, expires_at) VALUES (?1, ?2, ?3)",
        {std::string_view(invitation.pairing_id), bytes_of(secret_hash), invitation.expires_at});
  });
  return transform(std::move(stored), [&] { return std::move(invitation); });
}

std::expected<std::optional<PairedDevice>, StoreError> ReceiverStore::pair_device(
    std::string_view pairing_id, std::string_view one_time_secret, const PairedDevice& device,
    std::int64_t now) const {
  using Paired = std::expected<std::optional<PairedDevice>, StoreError>;
  return detail::with_connection(*this, [&](const Connection& connection) -> Paired {
    auto transaction = detail::Transaction::begin(connection);
    if (!transaction) return std::unexpected(std::move(transaction).error());

    const Sha256Digest secret_hash = sha256(one_time_secret);
    // Consumes the session only if the id and secret hash match, it is unconsumed, and now is
    // strictly before expires_at, so a session at exactly expires_at counts as expired. A second
    // attempt finds consumed_at set.
    auto consumed = detail::execute_changes_one(
        connection,
        "UPDATE pairing_sessions SET consumed_at = ?1\n"
        "WHERE id = ?2 AND secret_hash = ?3 AND consumed_at IS NULL AND expires_at > ?1",
        {now, pairing_id, bytes_of(secret_hash)});
    if (!consumed) return std::unexpected(std::move(consumed).error());
    // A wrong id, a wrong secret, or an expired or used session all give the same empty result,
    // and nothing is committed.
    if (!*consumed) return std::nullopt;

    // The conflict clause only updates a device that keeps its key, so pairing again can never
    // swap the key of an existing id; the session stays unconsumed in that case.
    auto recorded = detail::execute_changes_one(
        connection,
        "INSERT INTO paired_devices\n"
        "(id, device_name, platform, device_public_key, pairing_state, "
        "created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, 'ACTIVE', ?5)\n"
        "ON CONFLICT(id) DO UPDATE SET\n"
        "device_name = excluded.device_name,\n"
        "platform = excluded.platform,\n"
        "device_public_key = excluded.device_public_key,\n"
        "pairing_state = 'ACTIVE',\n"
        "revoked_at = NULL\n"
        "WHERE paired_devices.device_public_key = "
        "excluded.device_public_key",
        {std::string_view(device.id), std::string_view(device.device_name),
         std::string_view(device.platform), std::string_view(device.device_public_key), now});
    if (!recorded) return std::unexpected(std::move(recorded).error());
    if (!*recorded) return std::nullopt;

    // Returns the device as passed in. A known id with the same key, even a revoked one, comes
    // back ACTIVE with revoked_at cleared.
    return transform(transaction->commit(), [&] { return std::optional<PairedDevice>(device); });
  });
}

std::expected<std::optional<PairedDevice>, StoreError> ReceiverStore::paired_device(
    std::string_view device_id) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // A revoked or unknown id gives an empty optional.
    return detail::query_row<PairedDevice>(
        connection,
        "SELECT id, device_name, platform, device_public_key\n"
        "FROM paired_devices WHERE id = ?1 AND pairing_state = 'ACTIVE'",
        {device_id});
  });
}

std::expected<std::vector<PairedDevice>, StoreError> ReceiverStore::active_devices() const {
  return detail::with_connection(*this, [](const Connection& connection) {
    return detail::query_rows<PairedDevice>(connection,
                                            "SELECT id, device_name, platform, device_public_key\n"
                                            "FROM paired_devices WHERE pairing_state = 'ACTIVE'");
  });
}

std::expected<std::vector<OpenPairing>, StoreError> ReceiverStore::open_pairings(
    std::int64_t now) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // Returns the stored hashes, not the secrets, of sessions still usable at now.
    return detail::query_rows<OpenPairing>(connection,
                                           "SELECT id, secret_hash, expires_at\n"
                                           "FROM pairing_sessions\n"
                                           "WHERE consumed_at IS NULL AND expires_at > ?1",
                                           {now});
  });
}

std::expected<bool, StoreError> ReceiverStore::revoke_device(std::string_view device_id,
                                                             std::int64_t now) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // Only an ACTIVE device changes, so revoking twice keeps the first revoked_at.
    return detail::execute_changes_one(connection,
                                       "UPDATE paired_devices SET pairing_state = 'REVOKED', "
                                       "revoked_at = ?1 WHERE id = ?2 AND pairing_state = 'ACTIVE'",
                                       {now, device_id});
  });
}

}  // namespace ostrevo::core
