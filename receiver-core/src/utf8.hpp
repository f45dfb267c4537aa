#pragma once

#include <string>
#include <string_view>

namespace ostrevo::core::detail {

// Replaces every invalid UTF-8 sequence (each maximal invalid subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrevo::core::detail
