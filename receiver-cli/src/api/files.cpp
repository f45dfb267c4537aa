#include "api/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrevo::api {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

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

std::expected<std::vector<std::filesystem::path>, std::error_code> create_directories_noting(
    const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code error;
    if (std::filesystem::symlink_status(p, error).type() != std::filesystem::file_type::not_found) {
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error);
  std::vector<std::filesystem::path> changed;
  for (const auto& made : missing) changed.push_back(made.parent_path());
  return changed;
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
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
