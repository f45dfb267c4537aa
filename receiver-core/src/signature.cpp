/*
 * Checks a signed device request. Cheap bounds on the nonce and the clock skew come first. Then
 * the active device's stored key verifies the signature, and the nonce is recorded so each device
 * and nonce pair is accepted once.
 */
#include "ostrevo/core/store.hpp"

#include "rsa_key.hpp"
#include "sqlite.hpp"

namespace ostrevo::core {

namespace {

constexpr std::size_t kMaxNonceSize = 128;
constexpr std::uint64_t kMaxClockSkew = 300;

// |a - b| as an unsigned number; exact for any two signed 64-bit values.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  // Unsigned subtraction wraps to the exact gap. For example, a = -1 and b = 1 give 2 without
  // signed overflow.
  return a >= b ? ua - ub : ub - ua;
}

}  // namespace

std::expected<bool, StoreError> ReceiverStore::verify_device_signature(
    std::string_view device_id, std::int64_t timestamp, std::string_view nonce,
    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
    std::int64_t now) const {
  // Malformed and stale requests are refused before any database or RSA work.
  if (nonce.empty() || nonce.size() > kMaxNonceSize) return false;
  if (distance(timestamp, now) > kMaxClockSkew) return false;

  using Verified = std::expected<bool, StoreError>;
  return detail::with_connection(*this, [&](const Connection& connection) -> Verified {
    auto key = detail::query_row<std::string>(
        connection,
        "SELECT device_public_key FROM paired_devices WHERE id = ?1 AND pairing_state = 'ACTIVE'",
        {device_id});
    if (!key) return std::unexpected(std::move(key).error());
    // A missing or non-ACTIVE device row, or a bad signature, gives false.
    if (!*key || !detail::verify_rsa_signature(**key, signature, message)) return false;
    // The nonce is stored only after the signature passes. A repeated nonce is ignored by the
    // INSERT, changes no row and so yields false.
    return detail::execute_changes_one(
        connection,
        "INSERT OR IGNORE INTO used_nonces(device_id, nonce, used_at) VALUES (?1, ?2, ?3)",
        {device_id, nonce, now});
  });
}

}  // namespace ostrevo::core
