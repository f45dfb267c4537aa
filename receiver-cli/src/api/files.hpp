// Small POSIX file helpers for the upload and publication paths.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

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

// fsync of a directory, so that names created or removed in it survive a crash.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// sync_directory on `dir` and on each of its parents up to and including `root`, so that
// every name on the way from `root` down to an entry of `dir` is durable. `dir` must lie
// under `root`.
std::expected<void, std::error_code> sync_directories_up_to(const std::filesystem::path& dir,
                                                            const std::filesystem::path& root);

// Writes all of `bytes`, retrying short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace ostrevo::api
