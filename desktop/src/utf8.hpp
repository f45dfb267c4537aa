// UTF-8 checks over byte strings that may hold NUL bytes (valid UTF-8 themselves).
#pragma once

#include <string_view>

namespace ostrevo {

bool is_utf8(std::string_view bytes);

}  // namespace ostrevo
