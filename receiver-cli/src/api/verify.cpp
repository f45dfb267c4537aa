#include "api/verify.hpp"

#include "api/items.hpp"
#include "api/paths.hpp"
#include "api/receive_root.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/files.hpp"

#include "http/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

namespace ostrevo::api {
namespace {

constexpr std::size_t kReadSize = 65536;

server::Response match(const core::ReceiveItem& item) {
  return server::Response::json(
      200, core::to_json(
               VerifyResponse{item.id, "MATCH", core::ItemState::published, item.relative_path}));
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the size and the modification time, which every write moves, are as they were.
bool unwritten(const struct stat& was, const struct stat& now) {
  return was.st_size == now.st_size && same_time(was.st_mtim, now.st_mtim);
}

}  // namespace

std::expected<CheckedFile, unsigned> verify_file(int folder_fd, std::string_view name,
                                                 const core::ReceiveItem& item,
                                                 const std::function<void()>& after_read) {
  auto fd = open_regular(folder_fd, name, O_RDONLY);
  if (!fd) return std::unexpected(status_for(fd.error(), 404));
  struct stat before {};
  if (::fstat(fd->get(), &before) != 0) return std::unexpected(500u);
  if (before.st_size != item.source_size) return std::unexpected(422u);

  core::Sha256 hash;
  auto buffer = std::make_unique<std::array<char, kReadSize>>();
  while (true) {
    const auto got = ::read(fd->get(), buffer->data(), buffer->size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(500u);
    }
    if (got == 0) break;
    hash.update({buffer->data(), static_cast<std::size_t>(got)});
    if (after_read) after_read();
  }
  const auto digest = hash.finish();
  if (!digest) return std::unexpected(500u);
  if (core::to_hex(digest->data(), digest->size()) != item.source_sha256) {
    return std::unexpected(422u);
  }
  // Another program may write to this very file behind the point the hash has reached; every
  // write moves the modification time and setting that back moves the change time, so only a
  // file whose size and both times are as before the first read still holds the bytes hashed.
  CheckedFile checked{std::move(*fd), {}};
  if (::fstat(checked.fd.get(), &checked.hashed) != 0) return std::unexpected(500u);
  if (!unwritten(before, checked.hashed) || !same_time(before.st_ctim, checked.hashed.st_ctim)) {
    return std::unexpected(422u);
  }
  return checked;
}

namespace {

// verify_file on a name that is answered for as it stands. Another program may have put
// something else there while the file was read; the name then no longer holds the bytes that
// matched, which counts as a changed file.
std::expected<void, unsigned> verify_in_place(int folder_fd, const std::string& name,
                                              const core::ReceiveItem& item,
                                              const std::function<void()>& after_read) {
  const auto file = verify_file(folder_fd, name, item, after_read);
  if (!file) return std::unexpected(file.error());
  const auto same = names_file(folder_fd, name, file->fd.get());
  if (!same) return std::unexpected(500u);
  if (!*same) return std::unexpected(422u);
  return {};
}

// Links the entry `from` of `from_folder` as `to` in `to_folder`, keeping the new name only when
// it is the file `checked` and that file was not written since it was read. linkat links
// whatever stands at `from` by then, a symbolic link as it stands, and another program may have
// swapped the name or written to the file since the hash: the new name is then removed and the
// file counts as changed. 409 when `to` is taken.
std::expected<void, unsigned> link_checked(int from_folder, const std::string& from, int to_folder,
                                           const std::string& to, const CheckedFile& checked) {
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) {
    return std::unexpected(errno == EEXIST ? 409u : 500u);
  }
  const auto same = names_file(to_folder, to, checked.fd.get());
  // The link itself moves the change time, which verify_file compared up to the end of the
  // hash; from there to here the size and the modification time still show any write.
  struct stat linked {};
  const bool stated = ::fstat(checked.fd.get(), &linked) == 0;
  if (same && *same && stated && unwritten(checked.hashed, linked)) return {};
  if (::unlinkat(to_folder, to.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(500u);
  return std::unexpected(same && stated ? 422u : 500u);
}

// Everything after the item's lock is taken, as one blocking job: check, link, record and
// removal run to the end.
server::Response publish(const ServiceState& state, const std::string& item_id,
                         const core::ReceiveItem& item) {
  if (item.received_bytes != item.source_size) return server::Response::bare(409);

  const auto root = state.root_for(item.batch_id);
  if (!root) return server::Response::bare(root.error());
  if (const auto partial = partial_path(root->path(), item_id); !partial) {
    return server::Response::bare(partial.error());
  }
  if (const auto target = safe_relative(root->path(), item.relative_path); !target) {
    return server::Response::bare(target.error());
  }

  // The checks above answer for what stood there a moment ago; from here on every folder and
  // file is reached through descriptors, so a name swapped for a link since then (also while
  // the file is hashed) is refused, nothing is linked, made or removed outside the root, and
  // only the file whose bytes were read is ever published.
  const std::filesystem::path relative(item.relative_path);
  const auto target_name = relative.filename().native();
  const auto partial_name = partial_file_name(item_id);
  const auto partial_folder = Folder::open(*root, kPartialFolder, false);
  auto target_folder = Folder::open(*root, relative.parent_path(), false);
  if (!target_folder && target_folder.error() == Unreachable::refused) {
    return server::Response::bare(400);
  }

  // A target that cannot be inspected counts as missing: the link below then meets whatever
  // stands there.
  struct stat standing {};
  if (target_folder &&
      ::fstatat(target_folder->fd(), target_name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (const auto checked =
            verify_in_place(target_folder->fd(), target_name, item, state.hash_probe);
        !checked) {
      return server::Response::bare(checked.error());
    }
  } else {
    if (!partial_folder) return server::Response::bare(status_for(partial_folder.error(), 404));
    const auto checked = verify_file(partial_folder->fd(), partial_name, item, state.hash_probe);
    if (!checked) return server::Response::bare(checked.error());
    target_folder = Folder::open(*root, relative.parent_path(), true);
    if (!target_folder) return server::Response::bare(status_for(target_folder.error(), 500));
    if (const auto linked = link_checked(partial_folder->fd(), partial_name, target_folder->fd(),
                                         target_name, *checked);
        !linked) {
      return server::Response::bare(linked.error());
    }
  }
  // The published name, and every folder made for it here or by an interrupted earlier
  // verification, must survive a crash before the store calls the item published and the
  // partial name goes away.
  if (!target_folder->sync()) return server::Response::bare(500);

  const auto advanced = state.store->advance_item(item.id, item.source_size, item.source_size,
                                                  core::ItemState::published);
  if (!advanced || !*advanced) return server::Response::bare(409);
  if (!partial_folder) {
    // No partial folder, no partial name left to remove.
    if (partial_folder.error() != Unreachable::missing) {
      return server::Response::bare(status_for(partial_folder.error(), 500));
    }
  } else if (::unlinkat(partial_folder->fd(), partial_name.c_str(), 0) != 0 && errno != ENOENT) {
    return server::Response::bare(500);
  }
  return match(item);
}

// The check of the published file after the item's lock is taken, as one blocking job.
server::Response recheck(const ServiceState& state, const core::ReceiveItem& item) {
  const auto root = state.root_for(item.batch_id);
  if (!root) return server::Response::bare(root.error());
  if (const auto target = safe_relative(root->path(), item.relative_path); !target) {
    return server::Response::bare(target.error());
  }
  if (item.state != core::ItemState::published) return server::Response::bare(409);
  // Read through descriptors, like verification: a folder swapped for a link since the check
  // is refused, and a named pipe at the published name answers at once.
  const std::filesystem::path relative(item.relative_path);
  const auto folder = Folder::open(*root, relative.parent_path(), false);
  if (!folder) return server::Response::bare(status_for(folder.error(), 404));
  if (const auto checked =
          verify_in_place(folder->fd(), relative.filename().native(), item, state.hash_probe);
      !checked) {
    return server::Response::bare(checked.error());
  }
  return match(item);
}

}  // namespace

boost::asio::awaitable<server::Response> verify_item(const ServiceState& state,
                                                     server::Request& request,
                                                     std::string item_id) {
  ItemStep step = [state, item_id](const core::ReceiveItem& item) {
    return publish(state, item_id, item);
  };
  co_return co_await with_owned_item(state, request, item_id, state.blocking_pool, std::move(step));
}

boost::asio::awaitable<server::Response> revalidate_item(const ServiceState& state,
                                                         server::Request& request,
                                                         std::string item_id) {
  ItemStep step = [state](const core::ReceiveItem& item) { return recheck(state, item); };
  co_return co_await with_owned_item(state, request, item_id, state.blocking_pool, std::move(step));
}

}  // namespace ostrevo::api
