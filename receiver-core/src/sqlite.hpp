// Small owning wrappers over the SQLite C API used by the store's operations, and the helpers
// that run a statement and map its rows onto described structs.
#pragma once

#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/expected.hpp"
#include "ostrevo/core/states.hpp"
#include "ostrevo/core/store.hpp"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ostrevo::core::detail {

// The error SQLite reports for the last failed call on this connection.
StoreError last_error(sqlite3* db);

using Param = std::variant<std::string_view, std::int64_t, std::span<const std::uint8_t>>;

// One prepared statement, finalized when the object goes away.
class Statement {
 public:
  // Prepares `sql` and binds `params` to ?1, ?2, ... in order.
  static std::expected<Statement, StoreError> prepare(const Connection& connection,
                                                      std::string_view sql,
                                                      std::initializer_list<Param> params = {});
  Statement(Statement&& other) noexcept
      : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // True while a row is available, false once the statement is done.
  std::expected<bool, StoreError> step();

  // Steps to the next row and maps it onto Row; nullopt once the statement is done.
  template <class Row>
  std::expected<std::optional<Row>, StoreError> next_row() {
    return and_then(step(), [&](bool found) -> std::expected<std::optional<Row>, StoreError> {
      if (!found) return std::nullopt;
      return row<Row>();
    });
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

  // The current row: a struct described with BOOST_DESCRIBE_STRUCT takes columns 0, 1, ... in
  // member order, any other type column 0. Columns are read strictly (see read_column); the
  // first that does not fit is the error.
  template <class Row>
  std::expected<Row, StoreError> row() const {
    Row row{};
    std::expected<void, StoreError> read;
    if constexpr (boost::describe::has_describe_members<Row>::value) {
      int column = 0;
      boost::mp11::mp_for_each<boost::describe::describe_members<Row, boost::describe::mod_public>>(
          [&](auto member) {
            if (read) read = read_column(column++, row.*member.pointer);
          });
    } else {
      read = read_column(0, row);
    }
    if (!read) return std::unexpected(std::move(read).error());
    return row;
  }

  // TEXT only; BLOB only; INTEGER only; INTEGER only and not negative; a state's stored text.
  std::expected<void, StoreError> read_column(int column, std::string& out) const;
  std::expected<void, StoreError> read_column(int column, std::vector<std::uint8_t>& out) const;
  std::expected<void, StoreError> read_column(int column, std::int64_t& out) const;
  std::expected<void, StoreError> read_column(int column, std::uint64_t& out) const;
  template <class State>
  requires std::is_enum_v<State> std::expected<void, StoreError> read_column(int column, State& out)
  const {
    std::string text;
    if (auto read = read_column(column, text); !read) return read;
    const auto state = state_from_text<State>(text);
    if (!state) return std::unexpected(unknown_state(column, std::move(text)));
    out = *state;
    return {};
  }
  static StoreError unknown_state(int column, std::string text);

  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// Runs a statement that returns no rows.
std::expected<void, StoreError> execute(const Connection& connection, std::string_view sql,
                                        std::initializer_list<Param> params = {});

// Runs a write that reports whether it applied: true when SQLite counts exactly one changed
// row, false for none (an ignored INSERT OR IGNORE, an UPDATE that matched nothing).
std::expected<bool, StoreError> execute_changes_one(const Connection& connection,
                                                    std::string_view sql,
                                                    std::initializer_list<Param> params = {});

// The first row of a query, nullopt when it has none.
template <class Row>
std::expected<std::optional<Row>, StoreError> query_row(const Connection& connection,
                                                        std::string_view sql,
                                                        std::initializer_list<Param> params = {}) {
  return and_then(Statement::prepare(connection, sql, params),
                  [](Statement&& statement) { return statement.next_row<Row>(); });
}

// Every row of a query; the first row that cannot be mapped is the error.
template <class Row>
std::expected<std::vector<Row>, StoreError> query_rows(const Connection& connection,
                                                       std::string_view sql,
                                                       std::initializer_list<Param> params = {}) {
  using Rows = std::expected<std::vector<Row>, StoreError>;
  return and_then(Statement::prepare(connection, sql, params), [](Statement&& statement) -> Rows {
    std::vector<Row> rows;
    for (;;) {
      auto row = statement.next_row<Row>();
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) return rows;
      rows.push_back(**std::move(row));
    }
  });
}

// Runs `operation` on a fresh connection of the store, closed again when it returns.
template <class Operation>
auto with_connection(const ReceiverStore& store, Operation&& operation)
    -> std::invoke_result_t<Operation, const Connection&> {
  auto connection = store.connection();
  if (!connection) return std::unexpected(std::move(connection).error());
  return std::forward<Operation>(operation)(*connection);
}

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

}  // namespace ostrevo::core::detail
