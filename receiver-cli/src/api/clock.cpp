#include "api/clock.hpp"

#include "server/http.hpp"

#include <chrono>

namespace ostrevo::api {

std::int64_t now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) throw server::RequestAborted("clock before epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace ostrevo::api
