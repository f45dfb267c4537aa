// The application's configuration, compiled into the program.
#pragma once

#include "shell/config.hpp"

namespace ostrevo {

const shell::AppConfig& app_config();

}  // namespace ostrevo
