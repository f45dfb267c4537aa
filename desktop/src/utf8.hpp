// UTF-8 checks over byte strings that may hold NUL bytes (valid UTF-8 themselves).
#pragma once

#include <string>
#include <string_view>

namespace ostrevo {

bool is_utf8(std::string_view bytes);

// The bytes as text: each maximal invalid subpart (a single stray byte, or the longest start of
// a sequence that breaks off) becomes one U+FFFD, so a path reads the same here as in the store.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrevo
