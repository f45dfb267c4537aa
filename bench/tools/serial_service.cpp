#include "serial_service.hpp"

#include "api/auth.hpp"
#include "api/clock.hpp"
#include "api/items.hpp"
#include "api/paths.hpp"
#include "api/upload.hpp"
#include "api/verify.hpp"
#include "http/headers.hpp"
#include "http/record.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrevo::bench {
namespace {

using server::Response;

constexpr std::string_view kBatch = "bench";
constexpr std::string_view kItemsPath = "/v1/items";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "/v1/items/<id>/<action>" -> {id, action}; action is empty for "/v1/items/<id>".
std::optional<std::pair<std::string, std::string>> item_route(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/items/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::pair{std::string(path), std::string()};
  return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

std::expected<SerialService, std::string> SerialService::prepare(
    const std::filesystem::path& state_dir, const std::filesystem::path& receive_root,
    const std::string& device_id, const std::string& public_key_base64) {
  auto store = core::ReceiverStore::open(state_dir);
  if (!store) return std::unexpected("store: " + store.error().text());
  const std::int64_t now = api::now();
  const auto invitation = store->create_pairing(now);
  if (!invitation) return std::unexpected("pairing: " + invitation.error().text());
  const auto paired = store->pair_device(
      invitation->pairing_id, invitation->one_time_secret,
      core::PairedDevice{device_id, "Bench Phone", "android", public_key_base64}, now);
  if (!paired || !*paired) return std::unexpected("the bench device did not pair");
  const auto batch = store->create_batch(kBatch, device_id, kBatch, kBatch, now);
  if (!batch || !*batch) return std::unexpected("the bench batch was not created");
  std::error_code error;
  std::filesystem::create_directories(receive_root, error);
  if (error) return std::unexpected("cannot create " + receive_root.string());
  return SerialService(std::move(*store), receive_root);
}

Response SerialService::handle(server::Request& request, std::string_view body) const {
  if (auto refused = check_signature(request, body)) return std::move(*refused);
  if (request.path == kItemsPath && request.method == "POST") return declare(request, body);
  const auto route = item_route(request.path);
  if (!route) return Response::bare(404);
  const auto& [item_id, action] = *route;
  if (action.empty() && request.method == "GET") return status(request, item_id);
  if (action == "content" && request.method == "PUT") return upload(request, item_id, body);
  if (action == "verify" && request.method == "POST") return verify(request, item_id);
  return Response::bare(404);
}

std::optional<Response> SerialService::check_signature(server::Request& request,
                                                       std::string_view body) const {
  const std::string* device_id = server::text_header(request.headers, "x-device-id");
  if (!device_id) return Response::bare(401);
  const std::string* timestamp_text = server::text_header(request.headers, "x-timestamp");
  const auto timestamp = timestamp_text ? api::parse_timestamp(*timestamp_text) : std::nullopt;
  if (!timestamp) return Response::bare(401);
  const std::string* nonce = server::text_header(request.headers, "x-nonce");
  if (!nonce) return Response::bare(401);
  const std::string* signature_text = server::text_header(request.headers, "x-signature");
  if (!signature_text) return Response::bare(401);
  const auto signature = core::base64_decode(*signature_text);
  if (!signature) return Response::bare(401);
  if (body.size() > api::kSignedBodyLimit) return Response::bare(400);
  const std::string message =
      api::signed_string(request.method, request.path, *timestamp, *nonce, core::sha256_hex(body));
  const auto verified = store_.verify_device_signature(*device_id, *timestamp, *nonce, *signature,
                                                       bytes_of(message), api::now());
  if (!verified) return Response::bare(500);
  if (!*verified) return Response::bare(401);
  const auto device = store_.paired_device(*device_id);
  if (!device) return Response::bare(500);
  if (!*device) return Response::bare(401);
  request.headers.emplace_back("x-device-public-key", (*device)->device_public_key);
  return std::nullopt;
}

std::expected<api::ReceiveRoot, unsigned> SerialService::root_for(
    const std::string& batch_id) const {
  const auto bound = store_.bind_batch_root(batch_id, receive_root_);
  if (!bound) return std::unexpected(500u);
  auto root = api::ReceiveRoot::open(std::filesystem::path(*bound));
  if (!root) return std::unexpected(503u);
  return std::move(*root);
}

Response SerialService::declare(const server::Request& request, std::string_view body) const {
  const auto device_id = api::authenticated_device(store_, request.headers);
  if (!device_id) return Response::bare(device_id.error());
  auto record = server::read_json_record<api::ItemRequest>(request, body);
  if (!record) return std::move(record.error());
  const auto owned = store_.batch_owned_by_device(record->batch_id, *device_id);
  if (!owned) return Response::bare(500);
  if (!*owned) return Response::bare(403);
  const auto bound = store_.bind_batch_root(record->batch_id, receive_root_);
  if (!bound) return Response::bare(500);
  const std::filesystem::path root(*bound);
  if (const auto checked = api::safe_relative(root, record->relative_path); !checked)
    return Response::bare(checked.error());
  if (const auto checked = api::partial_path(root, record->item_id); !checked)
    return Response::bare(checked.error());
  const auto created = store_.create_item(
      core::ReceiveItem{record->item_id, record->batch_id, record->source_item_id,
                        static_cast<std::int64_t>(record->source_size), record->source_sha256,
                        record->relative_path, 0, core::ItemState::pending});
  if (!created) return Response::bare(500);
  if (!*created) return Response::bare(409);
  return api::item_response({record->item_id, 0, core::ItemState::pending});
}

std::expected<core::ReceiveItem, unsigned> SerialService::owned_item(
    const server::Request& request, const std::string& item_id) const {
  const auto device_id = api::authenticated_device(store_, request.headers);
  if (!device_id) return std::unexpected(device_id.error());
  auto item = store_.item_owned_by_device(item_id, *device_id);
  if (!item) return std::unexpected(500u);
  if (!*item) return std::unexpected(404u);
  return std::move(**item);
}

Response SerialService::status(const server::Request& request, const std::string& item_id) const {
  const auto item = owned_item(request, item_id);
  if (!item) return Response::bare(item.error());
  return api::item_response(
      {item->id, static_cast<std::uint64_t>(item->received_bytes), item->state});
}

Response SerialService::upload(const server::Request& request, const std::string& item_id,
                               std::string_view body) const {
  const auto stored = owned_item(request, item_id);
  if (!stored) return Response::bare(stored.error());
  const core::ReceiveItem& item = *stored;
  const auto* header = server::text_header(request.headers, "content-range");
  const auto range = header ? api::parse_content_range(*header) : std::nullopt;
  const auto received = static_cast<std::uint64_t>(item.received_bytes);
  if (!range || range->start != received || range->end - range->start + 1 != body.size() ||
      range->total != static_cast<std::uint64_t>(item.source_size) || range->end >= range->total ||
      body.empty())
    return Response::bare(416);
  if (item.state == core::ItemState::published) return Response::bare(409);

  const auto root = root_for(item.batch_id);
  if (!root) return Response::bare(root.error());
  if (const auto partial = api::partial_path(root->path(), item_id); !partial)
    return Response::bare(partial.error());
  const auto folder = api::Folder::open(*root, api::kPartialFolder, true);
  if (!folder) return Response::bare(api::status_for(folder.error(), 500));
  const auto fd = api::open_regular(folder->fd(), api::partial_file_name(item_id),
                                    O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return Response::bare(api::status_for(fd.error(), 500));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return Response::bare(500);
  if (info.st_size < item.received_bytes) return Response::bare(409);
  if (::ftruncate(fd->get(), item.received_bytes) != 0 || ::lseek(fd->get(), 0, SEEK_END) < 0 ||
      !core::write_all(fd->get(), body) || ::fdatasync(fd->get()) != 0)
    return Response::bare(500);
  if (item.received_bytes == 0 && !folder->sync()) return Response::bare(500);

  const auto now_received = item.received_bytes + static_cast<std::int64_t>(body.size());
  const core::ItemState state =
      now_received == item.source_size ? core::ItemState::received : core::ItemState::receiving;
  const auto advanced = store_.advance_item(item.id, item.received_bytes, now_received, state);
  if (!advanced || !*advanced) return Response::bare(409);
  return api::item_response({item_id, static_cast<std::uint64_t>(now_received), state});
}

Response SerialService::verify(const server::Request& request, const std::string& item_id) const {
  const auto stored = owned_item(request, item_id);
  if (!stored) return Response::bare(stored.error());
  const core::ReceiveItem& item = *stored;
  if (item.received_bytes != item.source_size) return Response::bare(409);
  const auto root = root_for(item.batch_id);
  if (!root) return Response::bare(root.error());
  if (const auto partial = api::partial_path(root->path(), item_id); !partial)
    return Response::bare(partial.error());
  if (const auto target = api::safe_relative(root->path(), item.relative_path); !target)
    return Response::bare(target.error());
  // The benchmark publishes each item once, so the target never stands yet: the partial file
  // is hashed and linked, as the receiver does for a first verification.
  const std::filesystem::path relative(item.relative_path);
  const auto target_name = relative.filename().native();
  const auto partial_name = api::partial_file_name(item_id);
  const auto partial_folder = api::Folder::open(*root, api::kPartialFolder, false);
  if (!partial_folder) return Response::bare(api::status_for(partial_folder.error(), 404));
  if (const auto checked = api::verify_file(partial_folder->fd(), partial_name, item); !checked)
    return Response::bare(checked.error());
  const auto target_folder = api::Folder::open(*root, relative.parent_path(), true);
  if (!target_folder) return Response::bare(api::status_for(target_folder.error(), 500));
  if (::linkat(partial_folder->fd(), partial_name.c_str(), target_folder->fd(), target_name.c_str(),
               0) != 0)
    return Response::bare(errno == EEXIST ? 409 : 500);
  if (!target_folder->sync()) return Response::bare(500);
  const auto advanced =
      store_.advance_item(item.id, item.source_size, item.source_size, core::ItemState::published);
  if (!advanced || !*advanced) return Response::bare(409);
  if (::unlinkat(partial_folder->fd(), partial_name.c_str(), 0) != 0 && errno != ENOENT)
    return Response::bare(500);
  return Response::json(
      200, core::to_json(api::VerifyResponse{item.id, "MATCH", core::ItemState::published,
                                             item.relative_path}));
}

Response discard(server::Request&, std::string_view) {
  return Response::bare(200);
}

}  // namespace ostrevo::bench
