// Small POSIX file helpers for the upload and publication paths.
#pragma once

#include <expected>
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

// errno as an error code, read right after the failing call.
std::error_code last_error();

// Writes all of `bytes`, retrying short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace ostrevo::api
