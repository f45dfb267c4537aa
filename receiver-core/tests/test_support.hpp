#pragma once

#include "ostrevo/core/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::core::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrevo-core-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets one environment variable and restores the old value when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A store in its own temporary state directory.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(open_store(dir_.path() / "state")) {}

  static ReceiverStore open_store(const std::filesystem::path& dir) {
    auto store = ReceiverStore::open(dir);
    if (!store) throw std::runtime_error("open failed: " + store.error().text());
    return *std::move(store);
  }

  TempDir dir_;
  ReceiverStore store_;
};

// Unwraps an expected value, failing the test with the store's error text.
template <typename T>
T value_of(std::expected<T, StoreError> result) {
  if (!result) {
    ADD_FAILURE() << "store error: " << result.error().text();
    throw std::runtime_error(result.error().text());
  }
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

using Row = std::vector<std::optional<std::string>>;

// Runs SQL on a fresh connection of the store and returns every row as text (NULL as nullopt).
inline std::vector<Row> query(const ReceiverStore& store, const std::string& sql) {
  auto connection = store.connection();
  if (!connection) throw std::runtime_error(connection.error().text());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection->get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(connection->get()));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      if (sqlite3_column_type(raw, i) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        row.emplace_back(std::string(text, sqlite3_column_bytes(raw, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(connection->get()));
  return rows;
}

// Runs SQL that returns no rows; answers SQLite's error message, empty on success.
inline std::string exec(const ReceiverStore& store, const std::string& sql) {
  auto connection = store.connection();
  if (!connection) return connection.error().text();
  char* message = nullptr;
  if (sqlite3_exec(connection->get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "error";
    sqlite3_free(message);
    return text;
  }
  return {};
}

}  // namespace ostrevo::core::testing
