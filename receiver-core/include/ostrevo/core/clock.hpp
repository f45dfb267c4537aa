// The clock both programs hand to the store.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrevo::core {

// Wall-clock seconds since the Unix epoch, the fraction dropped; nullopt while the clock reads
// a time before 1970, which each program treats in its own way.
std::optional<std::int64_t> unix_time_now();

}  // namespace ostrevo::core
