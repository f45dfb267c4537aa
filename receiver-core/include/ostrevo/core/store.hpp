// The receiver's state store over managed.sqlite. A ReceiverStore is only a path: every
// operation opens its own SQLite connection and closes it before returning.
#pragma once

#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/states.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace ostrevo::core {

struct PairingInvitation {
  std::string pairing_id;
  std::string one_time_secret;
  std::int64_t expires_at = 0;
};

// A pairing session that can still be consumed, as stored: the SHA-256 of its secret, never the
// secret.
struct OpenPairing {
  std::string pairing_id;
  std::vector<std::uint8_t> secret_hash;
  std::int64_t expires_at = 0;
  bool operator==(const OpenPairing&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenPairing, (), (pairing_id, secret_hash, expires_at))

struct PairedDevice {
  std::string id;
  std::string device_name;
  std::string platform;
  std::string device_public_key;
  bool operator==(const PairedDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(PairedDevice, (), (id, device_name, platform, device_public_key))

struct BatchRecord {
  std::string id;
  std::string device_id;
  std::string source_batch_id;
  std::string relative_directory;
  bool operator==(const BatchRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(BatchRecord, (), (id, device_id, source_batch_id, relative_directory))

struct ReceiveItem {
  std::string id;
  std::string batch_id;
  std::string source_item_id;
  std::int64_t source_size = 0;
  std::string source_sha256;
  std::string relative_path;
  std::int64_t received_bytes = 0;
  ItemState state = ItemState::pending;
  bool operator==(const ReceiveItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReceiveItem, (),
                      (id, batch_id, source_item_id, source_size, source_sha256, relative_path,
                       received_bytes, state))

struct DeviceSummary {
  std::string id;
  std::string name;
  std::string platform;
  DeviceState state = DeviceState::active;
  bool operator==(const DeviceSummary&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeviceSummary, (), (id, name, platform, state))

struct BatchSummary {
  std::string id;
  std::string device_name;
  std::string directory;
  std::uint64_t total = 0;
  std::uint64_t published = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const BatchSummary&) const = default;
};
BOOST_DESCRIBE_STRUCT(BatchSummary, (),
                      (id, device_name, directory, total, published, received_bytes, total_bytes))

// Owns one open SQLite connection; closes it on every path.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// The per-user state directory: OSTREVO_STATE_DIR, else $XDG_STATE_HOME/ostrevo, else
// $HOME/.local/state/ostrevo; nullopt when HOME is needed and unset, where each program stops
// with "HOME is required".
std::optional<std::filesystem::path> find_state_directory();

// The receiver's certificate in the state directory: written by the receiver, and read for its
// fingerprint by the receiver's certificate endpoint and by the desktop's pairing payload.
inline constexpr std::string_view kCertificateFile = "receiver-cert.pem";

class ReceiverStore {
 public:
  // Creates the directory (with parents), the database and any missing table.
  static std::expected<ReceiverStore, StoreError> open(const std::filesystem::path& state_dir);

  const std::filesystem::path& database_path() const { return database_path_; }
  // A fresh connection: read-write, create, URI, no mutex, extended codes, busy timeout 5 s,
  // foreign keys on.
  std::expected<Connection, StoreError> connection() const;

  std::expected<std::optional<std::string>, StoreError> display_name() const;
  std::expected<void, StoreError> set_display_name(std::string_view display_name,
                                                   std::int64_t now) const;

  // Fails with the kind random source failed, before touching the database, when the
  // secrets cannot be drawn.
  std::expected<PairingInvitation, StoreError> create_pairing(std::int64_t now) const;
  std::expected<std::optional<PairedDevice>, StoreError> pair_device(
      std::string_view pairing_id, std::string_view one_time_secret, const PairedDevice& device,
      std::int64_t now) const;
  std::expected<std::optional<PairedDevice>, StoreError> paired_device(
      std::string_view device_id) const;
  std::expected<bool, StoreError> revoke_device(std::string_view device_id, std::int64_t now) const;
  // Every session that pair_device could still consume at `now` (unconsumed, expiring after
  // `now`), for a receiver that turns away attempts matching none of them from memory.
  std::expected<std::vector<OpenPairing>, StoreError> open_pairings(std::int64_t now) const;
  // Every ACTIVE device with its stored key, for a receiver that checks signatures in memory
  // first.
  std::expected<std::vector<PairedDevice>, StoreError> active_devices() const;

  std::expected<bool, StoreError> verify_device_signature(std::string_view device_id,
                                                          std::int64_t timestamp,
                                                          std::string_view nonce,
                                                          std::span<const std::uint8_t> signature,
                                                          std::span<const std::uint8_t> message,
                                                          std::int64_t now) const;

  std::expected<bool, StoreError> create_batch(std::string_view id, std::string_view device_id,
                                               std::string_view source_batch_id,
                                               std::string_view relative_directory,
                                               std::int64_t created_at) const;
  std::expected<std::optional<BatchRecord>, StoreError> batch(std::string_view batch_id,
                                                              std::string_view device_id) const;
  std::expected<bool, StoreError> batch_owned_by_device(std::string_view batch_id,
                                                        std::string_view device_id) const;
  // First writer wins; returns the root bound to the batch. Paths that are not valid UTF-8
  // are stored with U+FFFD in place of the bad bytes.
  std::expected<std::string, StoreError> bind_batch_root(
      std::string_view batch_id, const std::filesystem::path& receive_root) const;
  std::expected<void, StoreError> bind_legacy_roots(
      const std::filesystem::path& receive_root) const;
  std::expected<bool, StoreError> create_item(const ReceiveItem& item) const;
  std::expected<std::optional<ReceiveItem>, StoreError> item_owned_by_device(
      std::string_view item_id, std::string_view device_id) const;
  // Compare-and-set on received_bytes.
  std::expected<bool, StoreError> advance_item(std::string_view item_id,
                                               std::int64_t expected_received_bytes,
                                               std::int64_t new_received_bytes,
                                               ItemState new_state) const;

  std::expected<std::vector<DeviceSummary>, StoreError> devices() const;

  // The change counter of the database file's header, which SQLite moves with every commit
  // that changes the file, whichever process makes it. Read from the file itself, without a
  // connection or a lock: a cheap way to learn whether anything read earlier may be stale.
  // nullopt when the file cannot be read.
  std::optional<std::uint32_t> change_counter() const;
  std::expected<std::vector<BatchSummary>, StoreError> recent_batches() const;

 private:
  explicit ReceiverStore(std::filesystem::path database_path)
      : database_path_(std::move(database_path)) {}
  std::filesystem::path database_path_;
};

}  // namespace ostrevo::core
