// Folders and files under a receive root, reached from a descriptor of the root one name at a
// time and never through a symbolic link. Another program may rename, replace or link any name
// under the root at any moment; whatever it does between a check and a use, the receiver only
// ever writes, reads, links and removes below the folders it actually holds open, and a named
// pipe or device standing where a file belongs answers at once instead of blocking.
#pragma once

#include "ostrevo/core/files.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ostrevo::api {

// Why a name under a receive root could not be reached.
enum class Unreachable {
  refused,  // a symbolic link on the way, or something other than a regular file where one belongs
  missing,  // a name on the way does not exist
  failed,   // anything else: no permission, a file where a folder belongs, an I/O error
};

// 400 for a refusal (the answer to a symbolic link on the way), `otherwise` for the rest.
unsigned status_for(Unreachable why, unsigned otherwise);

// A receive root held open for the length of one request.
class ReceiveRoot {
 public:
  // Fails unless `path` is an existing directory; symbolic links in `path` itself are followed,
  // since a root is the path that it spells.
  static std::expected<ReceiveRoot, std::error_code> open(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  ReceiveRoot(std::filesystem::path path, core::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  core::UniqueFd fd_;  // O_PATH
};

// A folder under a receive root, held open so that the steps after the walk act on exactly the
// folder that the walk reached. The walk opens each child before it closes the parent, so it
// holds at most two descriptors of its own whatever the depth, and the Folder keeps one.
// Borrows the root's descriptor: the ReceiveRoot must outlive the Folder.
class Folder {
 public:
  // `relative` names the folder, one plain name per component; an empty path is the root
  // itself. With `create`, missing folders are made (mode 0777 before the umask) on the way.
  static std::expected<Folder, Unreachable> open(const ReceiveRoot& root,
                                                 const std::filesystem::path& relative,
                                                 bool create);

  int fd() const { return fd_ ? fd_.get() : root_fd_; }

  // fsync of this folder and of each one above it up to and including the root (deepest
  // first), so that every name on the way down to an entry of this folder survives a crash.
  // The folders above are reached through "..", two at a time: they are the ones that hold
  // this folder now, wherever another program may have moved it within the root since the
  // walk. A folder moved out of the root fails.
  std::expected<void, std::error_code> sync() const;

 private:
  explicit Folder(int root_fd) : root_fd_(root_fd) {}

  int root_fd_;
  core::UniqueFd fd_;  // O_PATH; none for the root itself
};

// Opens the entry `name` of the folder `folder_fd` with `flags` (plus `mode` when they hold
// O_CREAT) as a regular file: never through a symbolic link, and without waiting for the other
// end of a named pipe; anything other than a regular file is refused. The descriptor that comes
// back blocks as usual.
std::expected<core::UniqueFd, Unreachable> open_regular(int folder_fd, std::string_view name,
                                                        int flags, mode_t mode = 0);

// Whether the entry `name` of the folder `folder_fd`, a symbolic link not followed, is the file
// open as `fd`: false when the name is gone or stands for another file.
std::expected<bool, std::error_code> names_file(int folder_fd, std::string_view name, int fd);

}  // namespace ostrevo::api
