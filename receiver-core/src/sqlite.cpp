/*
 * Implements the SQLite wrappers. Connection closes its handle, and Statement prepares, binds,
 * steps and reads columns strictly by storage class. execute, execute_changes_one and Transaction
 * build on Statement for writes. Each SQLite failure becomes a StoreError read from the
 * connection's last error, so it must be captured before another call on that connection replaces
 * it.
 */
#include "sqlite.hpp"

namespace ostrevo::core {

Connection::~Connection() {
  // close_v2 because a failed open may still hand back a handle that must be released.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace detail {

StoreError last_error(sqlite3* db) {
  // A null handle has no error state to read, so it is reported as SQLITE_NOMEM.
  if (db == nullptr) return StoreError::from_sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return StoreError::from_sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::expected<Statement, StoreError> Statement::prepare(const Connection& connection,
                                                        std::string_view sql,
                                                        std::initializer_list<Param> params) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    // raw may still be null here; sqlite3_finalize accepts null.
    sqlite3_finalize(raw);
    return std::unexpected(last_error(connection.get()));
  }
  // The statement is wrapped before binding, so an early return on a failed bind still finalizes
  // it.
  Statement statement(connection.get(), raw);
  int index = 0;
  for (const Param& param : params) {
    // Parameters are numbered from 1, to match ?1, ?2 in the SQL.
    ++index;
    int bound = SQLITE_OK;
    if (const auto* text = std::get_if<std::string_view>(&param)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text need not outlive the
      // call.
      bound = sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8);
    } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
      bound = sqlite3_bind_int64(raw, index, *integer);
    } else {
      // The value is neither text nor integer, so the variant holds the blob alternative.
      const auto& blob = std::get<std::span<const std::uint8_t>>(param);
      bound = sqlite3_bind_blob64(raw, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
    }
    if (bound != SQLITE_OK) return std::unexpected(last_error(connection.get()));
  }
  return statement;
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

std::expected<bool, StoreError> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY once the busy timeout runs out, becomes an error.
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

std::expected<void, StoreError> Statement::read_column(int column, std::string& out) const {
  const int type = sqlite3_column_type(statement_, column);
  // There is no conversion between storage classes: a NULL or INTEGER in this column is a
  // wrong_value_type error.
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(column, type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The size is read after the text pointer, the order SQLite needs for the two to match.
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) {
    // A null pointer means either an out-of-memory failure or an empty value; only the first is an
    // error.
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) return std::unexpected(last_error(db_));
    out.clear();
    return {};
  }
  out.assign(data, static_cast<std::size_t>(size));
  return {};
}

std::expected<void, StoreError> Statement::read_column(int column,
                                                       std::vector<std::uint8_t>& out) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_BLOB) return std::unexpected(wrong_type(column, type));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) {
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) return std::unexpected(last_error(db_));
    out.clear();
    return {};
  }
  out.assign(data, data + size);
  return {};
}

std::expected<void, StoreError> Statement::read_column(int column, std::int64_t& out) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(column, type));
  out = sqlite3_column_int64(statement_, column);
  return {};
}

std::expected<void, StoreError> Statement::read_column(int column, std::uint64_t& out) const {
  std::int64_t value = 0;
  // Reads through the signed overload, so the type check and its error are shared.
  if (auto read = read_column(column, value); !read) return read;
  // Example: a stored -1 becomes integer_out_of_range carrying -1, rather than wrapping to a huge
  // unsigned value.
  if (value < 0) {
    StoreError error;
    error.kind = StoreError::Kind::integer_out_of_range;
    error.column = column;
    error.value = value;
    return std::unexpected(std::move(error));
  }
  out = static_cast<std::uint64_t>(value);
  return {};
}

StoreError Statement::unknown_state(int column, std::string text) {
  StoreError error;
  error.kind = StoreError::Kind::unknown_state;
  error.column = column;
  error.message = std::move(text);
  return error;
}

std::expected<void, StoreError> execute(const Connection& connection, std::string_view sql,
                                        std::initializer_list<Param> params) {
  using Done = std::expected<void, StoreError>;
  return and_then(Statement::prepare(connection, sql, params), [](Statement&& statement) -> Done {
    // Steps until SQLITE_DONE; any rows the statement returns are discarded.
    for (;;) {
      auto found = statement.step();
      if (!found) return std::unexpected(std::move(found).error());
      if (!*found) return {};
    }
  });
}

std::expected<bool, StoreError> execute_changes_one(const Connection& connection,
                                                    std::string_view sql,
                                                    std::initializer_list<Param> params) {
  // sqlite3_changes64 counts the rows changed by the most recent INSERT, UPDATE or DELETE on this
  // connection, so it is read straight after execute.
  return transform(execute(connection, sql, params),
                   [&] { return sqlite3_changes64(connection.get()) == 1; });
}

std::expected<Transaction, StoreError> Transaction::begin(const Connection& connection) {
  // DEFERRED takes no lock until the first read or write inside the transaction.
  return transform(execute(connection, "BEGIN DEFERRED"),
                   [&] { return Transaction(connection.get()); });
}

std::expected<void, StoreError> Transaction::commit() {
  // Committing a transaction that is already committed or rolled back does nothing and succeeds.
  if (!open_) return {};
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The error is captured before rollback, whose own failure would replace it.
    StoreError error = last_error(db_);
    rollback();
    return std::unexpected(std::move(error));
  }
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  // open_ is cleared first, so the destructor after a failed commit or an explicit rollback sends
  // no second ROLLBACK.
  open_ = false;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace detail
}  // namespace ostrevo::core
