/*
 * POSIX file helpers that report failures as std::error_code built from errno: an owning
 * descriptor wrapper, directory creation that makes missing parents, and whole-file write and read
 * loops that retry interrupted calls. write_file and read_file hold their descriptor in UniqueFd,
 * so it is closed on every early return.
 */
#include "ostrevo/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace ostrevo::core {
namespace {

bool names_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One mkdir; a directory already there (made by someone else meanwhile, too) is success.
std::error_code make_directory(const std::filesystem::path& dir) {
  // Mode 0777 is reduced by the process umask. errno is captured before the stat check, which
  // could overwrite it.
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const std::error_code error = last_os_error();
  if (names_directory(dir)) return {};
  return error;
}

}  // namespace

std::error_code last_os_error() {
  return {errno, std::system_category()};
}

void UniqueFd::reset(int fd) {
  // Replacing closes the descriptor held before, and any error from that close is not reported.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::error_code> UniqueFd::close() {
  // The descriptor is cleared before closing, so the wrapper holds nothing afterwards even when
  // close fails.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const std::error_code first = make_directory(dir);
  // Only a missing parent (ENOENT) leads to recursion; success, an existing directory or any other
  // error ends here.
  if (first != std::errc::no_such_file_or_directory) {
    if (first) return std::unexpected(first);
    return {};
  }
  const std::filesystem::path parent = dir.parent_path();
  // A path with no distinct parent stops with the original error. For "/a/b" with /a missing,
  // mkdir fails with ENOENT, /a is made, and /a/b is tried again.
  if (parent.empty() || parent == dir) return std::unexpected(first);
  if (auto made = make_directories(parent); !made) return made;
  if (const std::error_code error = make_directory(dir)) return std::unexpected(error);
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // A short write drops only the bytes already written, and the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes, FileCreation creation,
                                                mode_t mode) {
  // exclusive fails if the file already exists; otherwise an existing file is truncated.
  const int flags = creation == FileCreation::exclusive ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode));
  if (!fd) return std::unexpected(last_os_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // The close result is returned so that an error reported at close is not lost.
  return fd.close();
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // A read of zero bytes marks end of file; data is gathered in 16 KiB chunks.
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace ostrevo::core
