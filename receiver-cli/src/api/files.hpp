// Small POSIX file helpers for the upload and publication paths.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrevo::api {

// Owns one file descriptor; closes it on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates `dir` with its missing parents (0777 before the umask). Yields the directories whose
// entry lists changed (the parent of each directory made), deepest first, so that a caller
// can make the new names durable.
std::expected<std::vector<std::filesystem::path>, std::error_code> create_directories_noting(
    const std::filesystem::path& dir);

// fsync of a directory, so that names created or removed in it survive a crash.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Writes all of `bytes`, retrying short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace ostrevo::api
