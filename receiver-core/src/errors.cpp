/*
 * Turns the store's error values into text: StoreError::text picks the message by kind, and OS
 * errors appear as their system message followed by the numeric code.
 */
#include "ostrevo/core/errors.hpp"

namespace ostrevo::core {

// Keeps the SQLite result code and message; text() shows only the message.
StoreError StoreError::from_sqlite(int code, std::string message) {
  StoreError error;
  error.kind = Kind::sqlite;
  error.code = code;
  error.message = std::move(message);
  return error;
}

namespace {

// The numbers 1 to 5 get names for the wrong_value_type message; any other number reads "Unknown".
std::string_view storage_class_name(int storage_class) {
  switch (storage_class) {
    case 1:
      return "Integer";
    case 2:
      return "Real";
    case 3:
      return "Text";
    case 4:
      return "Blob";
    case 5:
      return "Null";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string StoreError::text() const {
  switch (kind) {
    case Kind::sqlite:
      return message;
    case Kind::state_directory_not_created:
      return os_error_text(os_error);
    case Kind::no_row:
      return "Query returned no rows";
    case Kind::wrong_value_type:
      return "Invalid column type " + std::string(storage_class_name(storage_class)) +
             " at index: " + std::to_string(column);
    case Kind::integer_out_of_range:
      return "Integer " + std::to_string(value) + " out of range at index " +
             std::to_string(column);
    case Kind::unknown_state:
      return "Unknown state `" + message + "` at index " + std::to_string(column);
    case Kind::random_source_failed:
      return "the operating system's random source failed";
  }
  // Reached only for a kind value outside the listed cases.
  return message;
}

std::string os_error_text(const std::error_code& error) {
  // An error with code 2, for example, reads as its message followed by " (os error 2)".
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace ostrevo::core
