// Text from raw bytes: paths, environment values and stored texts need not be UTF-8, while
// JSON, the page and the terminal want text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrevo::core {

// Whether the bytes are well-formed UTF-8; NUL bytes count as characters.
bool is_valid_utf8(std::string_view bytes);

// The bytes with each invalid sequence replaced by one U+FFFD: a stray byte, or the longest
// start of a sequence that breaks off, so that a character cut short counts as one fault.
std::string replace_invalid_utf8(std::string_view bytes);

// The bytes of a path as text, by replace_invalid_utf8; the store keeps receive roots in this
// form, and every program shows paths in it.
std::string path_text(const std::filesystem::path& path);

}  // namespace ostrevo::core
