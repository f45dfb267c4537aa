/*
 * Owns the receiver's SQLite database file under the state directory. open creates the directory
 * and applies the schema on one connection. Later operations ask connection for a fresh handle,
 * with a busy timeout and foreign keys on, run their SQL and close it. change_counter reads a
 * header field straight from the file, without going through SQLite.
 */
#include "ostrevo/core/store.hpp"

#include "ostrevo/core/files.hpp"

#include "sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace ostrevo::core {

namespace {

// These statements run in order on every open. IF NOT EXISTS leaves existing tables and rows
// untouched, and CHECK (id = 1) keeps receiver_profile to at most one row.
constexpr std::string_view kSchema[] = {
    "PRAGMA foreign_keys = ON;",
    "CREATE TABLE IF NOT EXISTS receiver_profile (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  display_name TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS schema_meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS pairing_sessions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  secret_hash BLOB NOT NULL,\n"
    "  expires_at INTEGER NOT NULL,\n"
    "  consumed_at INTEGER\n"
    ")",
    "CREATE TABLE IF NOT EXISTS paired_devices (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  device_name TEXT NOT NULL,\n"
    "  platform TEXT NOT NULL,\n"
    "  device_public_key TEXT NOT NULL UNIQUE,\n"
    "  pairing_state TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  revoked_at INTEGER\n"
    ")",
    "CREATE TABLE IF NOT EXISTS batches (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  device_id TEXT NOT NULL,\n"
    "  source_batch_id TEXT NOT NULL,\n"
    "  relative_directory TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  UNIQUE(device_id, source_batch_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS batch_items (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  batch_id TEXT NOT NULL REFERENCES batches(id),\n"
    "  source_item_id TEXT NOT NULL,\n"
    "  source_size INTEGER NOT NULL,\n"
    "  source_sha256 TEXT NOT NULL,\n"
    "  relative_path TEXT NOT NULL,\n"
    "  received_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  state TEXT NOT NULL DEFAULT 'PENDING',\n"
    "  UNIQUE(batch_id, source_item_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS used_nonces (\n"
    "  device_id TEXT NOT NULL,\n"
    "  nonce TEXT NOT NULL,\n"
    "  used_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY(device_id, nonce)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS batch_roots (\n"
    "  batch_id TEXT PRIMARY KEY REFERENCES batches(id),\n"
    "  receive_root TEXT NOT NULL\n"
    ")",
};

}  // namespace

std::expected<ReceiverStore, StoreError> ReceiverStore::open(
    const std::filesystem::path& state_dir) {
  // A failure to create the directory carries the OS error rather than a SQLite one.
  if (auto made = make_directories(state_dir); !made) {
    StoreError error;
    error.kind = StoreError::Kind::state_directory_not_created;
    error.os_error = made.error();
    return std::unexpected(std::move(error));
  }
  // Only the path is kept; connections are opened per operation.
  ReceiverStore store(state_dir / "managed.sqlite");
  auto created = detail::with_connection(
      store, [](const Connection& connection) -> std::expected<void, StoreError> {
        for (std::string_view statement : kSchema) {
          if (auto done = detail::execute(connection, statement); !done) {
            return std::unexpected(std::move(done).error());
          }
        }
        // OR IGNORE keeps an existing schema_version row, so reopening never rewrites it.
        return detail::execute(
            connection,
            "INSERT OR IGNORE INTO schema_meta(key, value) VALUES ('schema_version', '1')");
      });
  // The store is returned only when every schema statement succeeded; otherwise the first error is
  // returned.
  return transform(std::move(created), [&] { return std::move(store); });
}

std::expected<Connection, StoreError> ReceiverStore::connection() const {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(database_path_.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  // The handle is wrapped before rc is checked, because a failed open can still return a handle
  // that must be closed.
  Connection connection(db);
  if (db != nullptr) sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection error state, so the message comes from the result
    // code alone.
    if (db == nullptr) return std::unexpected(StoreError::from_sqlite(rc, sqlite3_errstr(rc)));
    return std::unexpected(detail::last_error(db));
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails with
  // SQLITE_BUSY.
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    return std::unexpected(detail::last_error(db));
  }
  // Foreign key enforcement is a per-connection setting, so each new connection turns it on.
  return transform(detail::execute(connection, "PRAGMA foreign_keys = 1"),
                   [&] { return std::move(connection); });
}

std::optional<std::uint32_t> ReceiverStore::change_counter() const {
  // The file change counter: four bytes, big-endian, at offset 24 of the header.
  constexpr off_t kOffset = 24;
  const UniqueFd fd(::open(database_path_.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing or unreadable file gives nullopt rather than an error.
  if (fd.get() < 0) return std::nullopt;
  std::array<unsigned char, 4> bytes{};
  ssize_t got = 0;
  do {
    // Retried when a signal interrupts the read.
    got = ::pread(fd.get(), bytes.data(), bytes.size(), kOffset);
  } while (got < 0 && errno == EINTR);
  // A file shorter than 28 bytes, such as an empty one, gives nullopt.
  if (got != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  // Example: the bytes 00 00 01 02 give 258.
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

std::expected<std::optional<std::string>, StoreError> ReceiverStore::display_name() const {
  // Gives nullopt inside the expected when no profile row exists yet.
  return detail::with_connection(*this, [](const Connection& connection) {
    return detail::query_row<std::string>(connection,
                                          "SELECT display_name FROM receiver_profile WHERE id = 1");
  });
}

std::expected<void, StoreError> ReceiverStore::set_display_name(std::string_view display_name,
                                                                std::int64_t now) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // Upserts the single profile row. On conflict, created_at keeps its first value and only the
    // name and updated_at change.
    return detail::execute(
        connection,
        "INSERT INTO receiver_profile(id, display_name, created_at, updated_at)\n"
        "VALUES (1, ?1, ?2, ?2)\n"
        "ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, "
        "updated_at = excluded.updated_at",
        {display_name, now});
  });
}

}  // namespace ostrevo::core
