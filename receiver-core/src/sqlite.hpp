// Small owning wrappers over the SQLite C API used by the store's operations.
#pragma once

#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/store.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrevo::core::detail {

// The error SQLite reports for the last failed call on this connection.
StoreError last_error(sqlite3* db);

using Param = std::variant<std::string_view, std::int64_t, std::span<const std::uint8_t>>;

// One prepared statement, finalized when the object goes away.
class Statement {
 public:
  static std::expected<Statement, StoreError> prepare(const Connection& connection,
                                                      std::string_view sql);
  Statement(Statement&& other) noexcept
      : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order.
  std::expected<void, StoreError> bind(std::initializer_list<Param> params);
  // True while a row is available, false once the statement is done.
  std::expected<bool, StoreError> step();

  std::expected<std::string, StoreError> text(int column) const;
  std::expected<std::int64_t, StoreError> int64(int column) const;
  std::expected<std::uint64_t, StoreError> uint64(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// Runs a statement that returns no rows and answers how many rows it changed.
std::expected<std::int64_t, StoreError> execute(const Connection& connection, std::string_view sql,
                                                std::initializer_list<Param> params = {});

// A "BEGIN DEFERRED" transaction that is rolled back unless it was committed.
class Transaction {
 public:
  static std::expected<Transaction, StoreError> begin(const Connection& connection);
  Transaction(Transaction&& other) noexcept
      : db_(other.db_), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  // On failure the transaction is rolled back and the commit's error returned.
  std::expected<void, StoreError> commit();
  // Errors of the rollback itself are ignored: the caller already has the error that matters,
  // and SQLite ends the transaction when the connection closes in any case.
  void rollback();

 private:
  explicit Transaction(sqlite3* db) : db_(db), open_(true) {}
  sqlite3* db_;
  bool open_;
};

// The bytes of a path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace ostrevo::core::detail
