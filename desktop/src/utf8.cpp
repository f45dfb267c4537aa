#include "utf8.hpp"

#include <glib.h>

namespace ostrevo {

bool is_utf8(std::string_view bytes) {
  // GLib stops at a NUL, so each NUL-free stretch is checked on its own.
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    const std::string_view part = bytes.substr(0, nul);
    if (!part.empty() && !g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) {
      return false;
    }
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return true;
}

}  // namespace ostrevo
