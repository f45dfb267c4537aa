#include "ostrevo/core/store.hpp"

#include "sqlite.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace ostrevo::core {

namespace {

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

// Creates the directory and its missing parents, keeping the operating system's own error:
// a file in the way fails with the error mkdir gives for it.
std::error_code make_directory_tree(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    std::error_code ignored;
    if (std::filesystem::is_directory(dir, ignored)) return {};
    return {error, std::system_category()};
  }
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return {error, std::system_category()};
  if (auto parent_error = make_directory_tree(parent)) return parent_error;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  error = errno;
  std::error_code ignored;
  if (std::filesystem::is_directory(dir, ignored)) return {};
  return {error, std::system_category()};
}

}  // namespace

std::expected<ReceiverStore, StoreError> ReceiverStore::open(
    const std::filesystem::path& state_dir) {
  if (auto error = make_directory_tree(state_dir)) {
    StoreError store_error;
    store_error.kind = StoreError::Kind::state_directory_not_created;
    store_error.os_error = error;
    return std::unexpected(std::move(store_error));
  }
  ReceiverStore store(state_dir / "managed.sqlite");
  auto connection = store.connection();
  if (!connection) return std::unexpected(connection.error());
  for (std::string_view statement : kSchema) {
    if (auto done = detail::execute(*connection, statement); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = detail::execute(
          *connection,
          "INSERT OR IGNORE INTO schema_meta(key, value) VALUES ('schema_version', '1')");
      !done) {
    return std::unexpected(done.error());
  }
  return store;
}

std::expected<Connection, StoreError> ReceiverStore::connection() const {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(database_path_.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  Connection connection(db);
  if (db != nullptr) sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(StoreError::from_sqlite(rc, sqlite3_errstr(rc)));
    return std::unexpected(detail::last_error(db));
  }
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    return std::unexpected(detail::last_error(db));
  }
  if (auto done = detail::execute(connection, "PRAGMA foreign_keys = 1"); !done) {
    return std::unexpected(done.error());
  }
  return connection;
}

std::expected<std::optional<std::string>, StoreError> ReceiverStore::display_name() const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = detail::Statement::prepare(
      *connection, "SELECT display_name FROM receiver_profile WHERE id = 1");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto name = statement->text(0);
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>(*std::move(name));
}

std::expected<void, StoreError> ReceiverStore::set_display_name(std::string_view display_name,
                                                                std::int64_t now) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto done = detail::execute(
      *connection,
      "INSERT INTO receiver_profile(id, display_name, created_at, updated_at)\n"
      "VALUES (1, ?1, ?2, ?2)\n"
      "ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, updated_at = "
      "excluded.updated_at",
      {display_name, now});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace ostrevo::core
