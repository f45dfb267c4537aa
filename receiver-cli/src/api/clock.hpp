#pragma once

#include <cstdint>

namespace ostrevo::api {

// Wall-clock seconds since the Unix epoch (fraction dropped). A clock before 1970 is a failed
// expectation: throws server::RequestAborted("clock before epoch").
std::int64_t now();

}  // namespace ostrevo::api
