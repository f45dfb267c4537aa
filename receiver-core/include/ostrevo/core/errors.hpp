// The store's error value, and the text form of operating-system errors.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace ostrevo::core {

struct StoreError {
  enum class Kind {
    sqlite,                       // code = extended result code, message = SQLite's text
    state_directory_not_created,  // os_error = the directory creation's error
    no_row,
    wrong_value_type,      // column, storage_class
    integer_out_of_range,  // column, value
    unknown_state,         // column, message = the stored text
    random_source_failed,  // the pairing secrets could not be drawn
  };
  Kind kind = Kind::sqlite;
  int code = 0;
  std::string message;
  std::error_code os_error;
  int column = 0;
  int storage_class = 0;
  std::int64_t value = 0;

  static StoreError from_sqlite(int code, std::string message);

  // SQLite's message alone; the OS description for a directory that could not be created;
  // "Integer {value} out of range at index {column}" for a negative unsigned column; "the
  // operating system's random source failed".
  std::string text() const;
};

// An operating-system error as "<description> (os error <n>)".
std::string os_error_text(const std::error_code& error);

}  // namespace ostrevo::core
