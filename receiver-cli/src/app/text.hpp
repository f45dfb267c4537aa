// What the receiver prints on its standard output.
#pragma once

#include <string_view>

namespace ostrevo::server {

// Writes the text and a line feed to standard output and flushes at once: the desktop reads
// the receiver's output through a file, line by line.
void print_line(std::string_view text);

}  // namespace ostrevo::server
