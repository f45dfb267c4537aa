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

  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());

  std::string key_text;
  {
    auto statement = detail::Statement::prepare(
        *connection,
        "SELECT device_public_key FROM paired_devices WHERE id = ?1 AND pairing_state = 'ACTIVE'");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind({device_id}); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto key = statement->text(0);
    if (!key) return std::unexpected(key.error());
    key_text = *std::move(key);
  }

  if (!detail::verify_rsa_signature(key_text, signature, message)) return false;

  auto recorded = detail::execute(
      *connection,
      "INSERT OR IGNORE INTO used_nonces(device_id, nonce, used_at) VALUES (?1, ?2, ?3)",
      {device_id, nonce, now});
  if (!recorded) return std::unexpected(recorded.error());
  return *recorded == 1;
}

}  // namespace ostrevo::core
