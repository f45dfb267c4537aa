// Small file-system steps whose exact error numbers the page shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrevo {

// Creates a directory and every missing parent (mode 0777 before the umask). An existing
// directory is fine; an existing file of another kind gives that mkdir's error (EEXIST).
std::expected<void, std::error_code> create_dir_all(const std::filesystem::path& path);

// Writes `bytes` to a fresh or truncated file (mode 0666 before the umask), without syncing.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes);

// The whole file, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

std::error_code last_os_error();

}  // namespace ostrevo
