#include "api/receive_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace ostrevo::api {
namespace {

// Only single names are ever resolved, and each of them must stay in the folder it names an
// entry of; the phone's paths were checked before, so this only guards against a caller's slip.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// openat2 (glibc has no wrapper) that follows no symbolic link, the final name's included,
// and resolves nothing outside `dir_fd`.
int open_beneath(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  while (true) {
    const auto fd = ::syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

Unreachable classify(int error) {
  switch (error) {
    case ELOOP:  // a symbolic link where a folder or the file should be
    case EXDEV:  // a way out of the folder
    case ENXIO:  // a named pipe with nobody at the other end, a socket, a device without driver
      return Unreachable::refused;
    case ENOENT:
      return Unreachable::missing;
    default:
      return Unreachable::failed;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

unsigned status_for(Unreachable why, unsigned otherwise) {
  return why == Unreachable::refused ? 400u : otherwise;
}

std::expected<ReceiveRoot, std::error_code> ReceiveRoot::open(std::filesystem::path path) {
  core::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(core::last_os_error());
  return ReceiveRoot(std::move(path), std::move(fd));
}

std::expected<Folder, Unreachable> Folder::open(const ReceiveRoot& root,
                                                const std::filesystem::path& relative,
                                                bool create) {
  Folder folder(root.fd());
  for (const auto& component : relative) {
    const auto& name = component.native();
    if (!plain_name(name)) return std::unexpected(Unreachable::refused);
    const int parent = folder.fd();
    core::UniqueFd fd(open_beneath(parent, name.c_str(), O_PATH | O_DIRECTORY));
    if (!fd && errno == ENOENT && create) {
      // Whoever makes it first, it is opened (and checked) below like any existing folder.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(classify(errno));
      }
      fd = core::UniqueFd(open_beneath(parent, name.c_str(), O_PATH | O_DIRECTORY));
    }
    if (!fd) return std::unexpected(classify(errno));
    folder.fd_ = std::move(fd);  // the parent closes only now that its child is open
  }
  return folder;
}

std::expected<void, std::error_code> Folder::sync() const {
  struct stat root {};
  if (::fstat(root_fd_, &root) != 0) return std::unexpected(core::last_os_error());
  // The walk holds O_PATH descriptors, which fsync does not take; "." reopens the same folder.
  core::UniqueFd folder(open_beneath(fd(), ".", O_RDONLY | O_DIRECTORY));
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) {
    return std::unexpected(core::last_os_error());
  }
  while (true) {
    if (::fsync(folder.get()) != 0) return std::unexpected(core::last_os_error());
    if (same_file(info, root)) return {};
    // ".." is never a link, and only folders are synced on the way up.
    core::UniqueFd parent(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_info {};
    if (!parent || ::fstat(parent.get(), &parent_info) != 0) {
      return std::unexpected(core::last_os_error());
    }
    // The top of the file system, and the root never met: the folder was moved out of it.
    if (same_file(parent_info, info)) {
      return std::unexpected(std::make_error_code(std::errc::cross_device_link));
    }
    folder = std::move(parent);  // the child closes only now that its parent is open
    info = parent_info;
  }
}

std::expected<bool, std::error_code> names_file(int folder_fd, std::string_view name, int fd) {
  if (!plain_name(name)) return false;
  struct stat open {};
  if (::fstat(fd, &open) != 0) return std::unexpected(core::last_os_error());
  struct stat named {};
  if (::fstatat(folder_fd, std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(core::last_os_error());
  }
  return same_file(named, open);
}

std::expected<core::UniqueFd, Unreachable> open_regular(int folder_fd, std::string_view name,
                                                        int flags, mode_t mode) {
  if (!plain_name(name)) return std::unexpected(Unreachable::refused);
  const std::string name_text(name);
  core::UniqueFd fd(
      open_beneath(folder_fd, name_text.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd) return std::unexpected(classify(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(Unreachable::failed);
  if (!S_ISREG(info.st_mode)) return std::unexpected(Unreachable::refused);
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(Unreachable::failed);
  }
  return fd;
}

}  // namespace ostrevo::api
