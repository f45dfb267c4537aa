/*
 * Ends the program after unrecoverable failures by writing one line to standard error and exiting
 * with status 101. state_directory_or_stop stops this way when no state directory is found.
 */
#include "program_stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostrevo/core/store.hpp"

namespace ostrevo {

void stop_program(std::string_view message) {
  const std::string line = std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(101);
}

std::filesystem::path state_directory_or_stop() {
  auto dir = core::find_state_directory();
  if (!dir) stop_program("HOME is required");
  return *std::move(dir);
}

}  // namespace ostrevo
