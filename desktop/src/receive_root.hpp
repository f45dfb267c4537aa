// Where the desktop's start-up finds the receive directory.
#pragma once

#include <filesystem>

#include "program_stop.hpp"

namespace ostrevo {

// OSTREVO_RECEIVE_ROOT as given (even empty); else the path stored in receive-root.json;
// else "received" in the state directory, created (with parents) only when neither the
// variable nor the file exists. A failure to create it is left to the receiver to report.
std::filesystem::path resolve_receive_root(const std::filesystem::path& state_dir);

}  // namespace ostrevo
