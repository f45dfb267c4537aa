#include "receive_root.hpp"

#include "ostrevo/core/receive_root_setting.hpp"

namespace ostrevo {

std::filesystem::path resolve_receive_root(const std::filesystem::path& state_dir) {
  // The receiver checks the directory when it starts and reports what is wrong with it, so
  // the error of creating the default one needs no message here.
  return core::choose_receive_root(state_dir, core::receive_root_from_environment()).path;
}

}  // namespace ostrevo
