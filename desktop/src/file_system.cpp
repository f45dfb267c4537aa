#include "file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.hpp"

namespace ostrevo {

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::error_code last_os_error() {
  return std::error_code(errno, std::generic_category());
}

std::expected<void, std::error_code> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  std::error_code error = last_os_error();
  if (error.value() != ENOENT) {
    if (is_dir(path)) return {};
    return std::unexpected(error);
  }
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(error);
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  error = last_os_error();
  if (is_dir(path)) return {};
  return std::unexpected(error);
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_os_error());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd.release()) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace ostrevo
