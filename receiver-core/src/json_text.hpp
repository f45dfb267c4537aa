#pragma once

#include <string>
#include <string_view>

namespace ostrevo::core::detail {

// Appends text as a JSON string literal; bytes that are not UTF-8 become U+FFFD so the
// output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ostrevo::core::detail
