// Text helpers for what the receiver prints: paths and environment values are raw bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrevo::server {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// Writes the text and a line feed to standard output and flushes at once: the desktop reads
// the receiver's output through a file, line by line.
void print_line(std::string_view text);

}  // namespace ostrevo::server
