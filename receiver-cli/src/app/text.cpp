/*
 * Writes one line to standard output by its length, so no terminating NUL is needed.
 */
#include "app/text.hpp"

#include <cstdio>

namespace ostrevo::server {

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace ostrevo::server
