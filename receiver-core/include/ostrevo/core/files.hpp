// Files and folders through the POSIX calls, keeping the operating system's own error numbers
// (both programs show them, as "<description> (os error <n>)").
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ostrevo::core {

// errno of the calling thread.
std::error_code last_os_error();

// Owns one file descriptor; closes it on every path.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held so far, ignoring close's result: data that had to be durable
  // was synced before, and a descriptor being dropped has nothing left to report.
  void reset(int fd = -1);
  // Closes now and reports close's error, for writes whose failure may only show there.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// Creates the directory and its missing parents (0777 before the umask). Unlike
// std::filesystem::create_directories it reports mkdir's own error, so a file in the way reads
// "File exists" rather than the library's "Not a directory". An existing directory (also
// through a symbolic link) and the empty path succeed.
std::expected<void, std::error_code> make_directories(const std::filesystem::path& dir);

// Writes all of `bytes`, retrying short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

enum class FileCreation {
  replace,    // create, or truncate what is there
  exclusive,  // create; fail when anything is there, a dangling symbolic link included
};

// Writes a whole file (mode before the umask) and closes it, reporting a failing close; no
// sync.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes,
                                                FileCreation creation = FileCreation::replace,
                                                mode_t mode = 0666);

// The whole file, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace ostrevo::core
