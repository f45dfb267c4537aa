#include "api/files.hpp"

#include <unistd.h>

#include <cerrno>

namespace ostrevo::api {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // Data that had to be durable was flushed explicitly; an error from close adds nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace ostrevo::api
