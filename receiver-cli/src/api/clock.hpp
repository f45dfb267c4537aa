// The receiver's clock inside the running service.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrevo::api {

inline constexpr std::string_view kClockBeforeEpoch = "clock before epoch";

// Wall-clock seconds since the Unix epoch (fraction dropped). A clock before 1970 is a failed
// expectation: throws server::RequestAborted("clock before epoch"), which ends only the request.
std::int64_t now();

}  // namespace ostrevo::api
