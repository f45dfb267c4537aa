// The failures after which the desktop cannot go on. The library layers hand every failure
// back; the desktop's start-up and its page commands decide to stop here, and nowhere else.
#pragma once

#include <filesystem>
#include <string_view>

namespace ostrevo {

// Writes the message and a line feed to standard error and ends the program with status 101.
[[noreturn]] void stop_program(std::string_view message);

// The state directory (core::find_state_directory), or the stop with "HOME is required".
std::filesystem::path state_directory_or_stop();

}  // namespace ostrevo
