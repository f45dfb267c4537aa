#include "sqlite.hpp"

#include "utf8.hpp"

namespace ostrevo::core {

Connection::~Connection() {
  // close_v2 because a failed open may still hand back a handle that must be released.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace detail {

StoreError last_error(sqlite3* db) {
  if (db == nullptr) return StoreError::from_sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return StoreError::from_sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::expected<Statement, StoreError> Statement::prepare(const Connection& connection,
                                                        std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()),
                                    &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(last_error(connection.get()));
  }
  return Statement(connection.get(), statement);
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

std::expected<void, StoreError> Statement::bind(std::initializer_list<Param> params) {
  int index = 0;
  for (const Param& param : params) {
    ++index;
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string_view>(&param)) {
      rc = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
      rc = sqlite3_bind_int64(statement_, index, *integer);
    } else {
      const auto& blob = std::get<std::span<const std::uint8_t>>(param);
      rc = sqlite3_bind_blob64(statement_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(last_error(db_));
  }
  return {};
}

std::expected<bool, StoreError> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_));
}

namespace {

StoreError wrong_type(int column, int storage_class) {
  StoreError error;
  error.kind = StoreError::Kind::wrong_value_type;
  error.column = column;
  error.storage_class = storage_class;
  return error;
}

}  // namespace

std::expected<std::string, StoreError> Statement::text(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(column, type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) {
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) return std::unexpected(last_error(db_));
    return std::string();
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<std::int64_t, StoreError> Statement::int64(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(column, type));
  return sqlite3_column_int64(statement_, column);
}

std::expected<std::uint64_t, StoreError> Statement::uint64(int column) const {
  auto value = int64(column);
  if (!value) return std::unexpected(value.error());
  if (*value < 0) {
    StoreError error;
    error.kind = StoreError::Kind::integer_out_of_range;
    error.column = column;
    error.value = *value;
    return std::unexpected(error);
  }
  return static_cast<std::uint64_t>(*value);
}

std::expected<std::int64_t, StoreError> execute(const Connection& connection, std::string_view sql,
                                                std::initializer_list<Param> params) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(params); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(connection.get());
}

std::expected<Transaction, StoreError> Transaction::begin(const Connection& connection) {
  if (auto begun = execute(connection, "BEGIN DEFERRED"); !begun) {
    return std::unexpected(begun.error());
  }
  return Transaction(connection.get());
}

std::expected<void, StoreError> Transaction::commit() {
  if (!open_) return {};
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    StoreError error = last_error(db_);
    rollback();
    return std::unexpected(std::move(error));
  }
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace detail
}  // namespace ostrevo::core
