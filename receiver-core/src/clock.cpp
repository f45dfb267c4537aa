/*
 * Returns the current Unix time in whole seconds, or none when the system clock reads before the
 * epoch.
 */
#include "ostrevo/core/clock.hpp"

#include <chrono>

namespace ostrevo::core {

std::optional<std::int64_t> unix_time_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace ostrevo::core
