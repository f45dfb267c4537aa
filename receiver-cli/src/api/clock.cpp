/*
 * Reads the core clock and turns a time before the epoch into an aborted request.
 */
#include "api/clock.hpp"

#include "http/http.hpp"
#include "ostrevo/core/clock.hpp"

namespace ostrevo::api {

std::int64_t now() {
  if (const auto seconds = core::unix_time_now()) return *seconds;
  throw server::RequestAborted(std::string(kClockBeforeEpoch));
}

}  // namespace ostrevo::api
