#include "api/verify.hpp"

#include "api/auth.hpp"
#include "api/files.hpp"
#include "api/paths.hpp"
#include "ostrevo/core/crypto.hpp"

#include <openssl/evp.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace ostrevo::api {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

constexpr std::size_t kReadSize = 65536;

server::Response match(const core::ReceiveItem& item) {
  return server::Response::json(
      200, to_json(VerifyResponse{item.id, "MATCH", "PUBLISHED", item.relative_path}));
}

// Directories whose entries must be durable before the item is recorded as published: the
// target's parent and the parent of each directory made for it.
std::expected<void, unsigned> sync_all(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    if (!sync_directory(dir)) return std::unexpected(500u);
  }
  return {};
}

}  // namespace

std::string to_json(const VerifyResponse& response) {
  boost::json::object object;
  object["item_id"] = response.item_id;
  object["verification"] = response.verification;
  object["publication"] = response.publication;
  object["relative_path"] = response.relative_path;
  return boost::json::serialize(object);
}

std::expected<void, unsigned> verify_file(const std::filesystem::path& path,
                                          const core::ReceiveItem& item) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(404u);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(500u);
  if (info.st_size != item.source_size) return std::unexpected(422u);

  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(500u);
  }
  auto buffer = std::make_unique<std::array<unsigned char, kReadSize>>();
  while (true) {
    const auto got = ::read(fd.get(), buffer->data(), buffer->size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(500u);
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer->data(), static_cast<std::size_t>(got)) != 1) {
      return std::unexpected(500u);
    }
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size) != 1 || digest_size != 32) {
    return std::unexpected(500u);
  }
  if (core::to_hex(digest.data(), digest.size()) != item.source_sha256) {
    return std::unexpected(422u);
  }
  return {};
}

boost::asio::awaitable<server::Response> verify_item(const ServiceState& state,
                                                     server::Request& request,
                                                     std::string item_id) {
  const auto device_id = authenticated_device(*state.store, request.headers);
  if (!device_id) co_return server::Response::bare(device_id.error());
  // No suspension after this point: check, link, record and removal run to the end.
  const auto guard = co_await ItemLockGuard::acquire(state.item_lock(item_id));

  const auto stored = state.store->item_owned_by_device(item_id, *device_id);
  if (!stored) co_return server::Response::bare(500);
  if (!*stored) co_return server::Response::bare(404);
  const auto& item = **stored;
  if (item.received_bytes != item.source_size) co_return server::Response::bare(409);

  const auto root = state.root_for(item.batch_id);
  if (!root) co_return server::Response::bare(root.error());
  const auto partial = partial_path(*root, item_id);
  if (!partial) co_return server::Response::bare(partial.error());
  const auto target = safe_relative(*root, item.relative_path);
  if (!target) co_return server::Response::bare(target.error());

  std::vector<std::filesystem::path> to_sync{target->parent_path()};
  std::error_code inspect_error;
  if (std::filesystem::exists(*target, inspect_error)) {
    // An earlier verification may have linked the file and stopped before recording it; its
    // directory entry is made durable here as well before the record.
    if (const auto checked = verify_file(*target, item); !checked) {
      co_return server::Response::bare(checked.error());
    }
  } else {
    if (const auto checked = verify_file(*partial, item); !checked) {
      co_return server::Response::bare(checked.error());
    }
    const auto made = create_directories_noting(target->parent_path());
    if (!made) co_return server::Response::bare(500);
    to_sync.insert(to_sync.end(), made->begin(), made->end());
    if (::link(partial->c_str(), target->c_str()) != 0) {
      co_return server::Response::bare(errno == EEXIST ? 409 : 500);
    }
  }
  if (const auto synced = sync_all(to_sync); !synced) {
    co_return server::Response::bare(synced.error());
  }

  const auto advanced =
      state.store->advance_item(item.id, item.source_size, item.source_size, "PUBLISHED");
  if (!advanced || !*advanced) co_return server::Response::bare(409);
  if (::unlink(partial->c_str()) != 0 && errno != ENOENT) co_return server::Response::bare(500);
  co_return match(item);
}

boost::asio::awaitable<server::Response> revalidate_item(const ServiceState& state,
                                                         server::Request& request,
                                                         std::string item_id) {
  const auto device_id = authenticated_device(*state.store, request.headers);
  if (!device_id) co_return server::Response::bare(device_id.error());
  const auto guard = co_await ItemLockGuard::acquire(state.item_lock(item_id));

  const auto stored = state.store->item_owned_by_device(item_id, *device_id);
  if (!stored) co_return server::Response::bare(500);
  if (!*stored) co_return server::Response::bare(404);
  const auto& item = **stored;
  const auto root = state.root_for(item.batch_id);
  if (!root) co_return server::Response::bare(root.error());
  const auto target = safe_relative(*root, item.relative_path);
  if (!target) co_return server::Response::bare(target.error());
  if (item.state != "PUBLISHED") co_return server::Response::bare(409);
  if (const auto checked = verify_file(*target, item); !checked) {
    co_return server::Response::bare(checked.error());
  }
  co_return match(item);
}

}  // namespace ostrevo::api
