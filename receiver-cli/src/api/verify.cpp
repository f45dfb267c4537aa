#include "api/verify.hpp"

#include "api/files.hpp"
#include "api/items.hpp"
#include "api/paths.hpp"
#include "ostrevo/core/crypto.hpp"

#include "server/record.hpp"

#include <openssl/evp.h>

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
  return server::Response::json(200, server::to_json_object(VerifyResponse{
                                         item.id, "MATCH", "PUBLISHED", item.relative_path}));
}

}  // namespace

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
  // No suspension after this point: check, link, record and removal run to the end.
  const auto locked = co_await lock_owned_item(state, request, item_id);
  if (!locked) co_return server::Response::bare(locked.error());
  const auto& item = locked->item;
  if (item.received_bytes != item.source_size) co_return server::Response::bare(409);

  const auto root = state.root_for(item.batch_id);
  if (!root) co_return server::Response::bare(root.error());
  const auto partial = partial_path(*root, item_id);
  if (!partial) co_return server::Response::bare(partial.error());
  const auto target = safe_relative(*root, item.relative_path);
  if (!target) co_return server::Response::bare(target.error());

  // A target that cannot be inspected counts as missing: the link below then meets whatever
  // stands there.
  std::error_code inspect_error;
  if (std::filesystem::exists(*target, inspect_error)) {
    if (const auto checked = verify_file(*target, item); !checked) {
      co_return server::Response::bare(checked.error());
    }
  } else {
    if (const auto checked = verify_file(*partial, item); !checked) {
      co_return server::Response::bare(checked.error());
    }
    std::error_code dir_error;
    std::filesystem::create_directories(target->parent_path(), dir_error);
    if (dir_error) co_return server::Response::bare(500);
    if (::link(partial->c_str(), target->c_str()) != 0) {
      co_return server::Response::bare(errno == EEXIST ? 409 : 500);
    }
  }
  // The published name, and every folder made for it here or by an interrupted earlier
  // verification, must survive a crash before the store calls the item published and the
  // partial name goes away.
  if (!sync_directories_up_to(target->parent_path(), *root)) {
    co_return server::Response::bare(500);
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
  const auto locked = co_await lock_owned_item(state, request, item_id);
  if (!locked) co_return server::Response::bare(locked.error());
  const auto& item = locked->item;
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
