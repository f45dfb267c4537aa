// safe_relative on arbitrary phone-supplied paths under a root that does not exist: it must never
// crash, and an accepted path must stay under the root and avoid the reserved state folder.
#include "api/paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

// A root that does not exist: every prefix is "not found", so the walk reaches the end of
// every path and nothing is left behind on disk.
const std::filesystem::path& root() {
  static const std::filesystem::path dir = "/nonexistent/ostrevo-fuzz-root";
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view relative(reinterpret_cast<const char*>(data), size);
  const auto joined = ostrevo::api::safe_relative(root(), relative);
  (void)ostrevo::api::partial_path(root(), relative);
  if (!joined) {
    if (joined.error() != 400 && joined.error() != 500) std::abort();
    return 0;
  }
  const auto normal = joined->lexically_normal();
  const auto inside = normal.lexically_relative(root());
  if (inside.empty() || *inside.begin() == ".." || normal == root()) std::abort();
  for (const auto& part : inside) {
    if (part == ".ostrevo" || part == "." || part == "..") std::abort();
  }
  return 0;
}
