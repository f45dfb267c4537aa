#include "ostrevo/core/store.hpp"

#include <cstdlib>

namespace ostrevo::core {

std::optional<std::filesystem::path> find_state_directory() {
  // Values are taken as raw bytes and never made absolute: an empty OSTREVO_STATE_DIR means
  // the current directory, an empty XDG_STATE_HOME a relative "ostrevo".
  if (const char* dir = std::getenv("OSTREVO_STATE_DIR")) return std::filesystem::path(dir);
  if (const char* xdg = std::getenv("XDG_STATE_HOME")) {
    return std::filesystem::path(xdg) / "ostrevo";
  }
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / ".local/state/ostrevo";
  }
  return std::nullopt;
}

}  // namespace ostrevo::core
