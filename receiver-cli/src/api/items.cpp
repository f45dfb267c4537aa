/*
 * Handles item creation and item status for authenticated devices. create_item runs store_item as
 * one job on the blocking pool. That job authenticates, validates the fields, checks batch
 * ownership, binds the batch root and inspects both paths before it inserts anything. A repeat of
 * an existing id is answered with the stored progress only when every described field matches, and
 * with 409 otherwise. item_status goes through with_owned_item, which authenticates on the store
 * lane, takes the item's lock, and then runs the lookup and the step together as one more step on
 * the chosen line.
 */
#include "api/items.hpp"

#include "api/auth.hpp"
#include "api/paths.hpp"

#include "ostrevo/core/json.hpp"

#include <algorithm>
#include <limits>

namespace ostrevo::api {
namespace {

// Exactly 64 characters, each 0-9 or a-f; an uppercase digest is rejected, not folded.
bool lowercase_sha256(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool fields_valid(const ItemRequest& body) {
  // source_size arrives unsigned but is stored as int64 (the cast below), so the cap keeps that
  // cast from wrapping: 2^63 would turn negative, and 2^63 - 1 is the largest accepted.
  constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A size of zero is rejected; the item id's own format is left to partial_path further on.
  return !body.item_id.empty() && !body.batch_id.empty() && !body.source_item_id.empty() &&
         body.source_size >= 1 && body.source_size <= kMaxSize &&
         lowercase_sha256(body.source_sha256) && !body.relative_path.empty();
}

}  // namespace

server::Response item_response(const ItemResponse& response) {
  return server::Response::json(200, core::to_json(response));
}

namespace {

// The whole of an item's creation, as one blocking job.
server::Response store_item(const ServiceState& state, const server::Headers& headers,
                            const ItemRequest& body) {
  const auto device_id = authenticated_device(*state.store, headers);
  // The authentication error already holds the status to answer with.
  if (!device_id) return server::Response::bare(device_id.error());
  if (!fields_valid(body)) return server::Response::bare(400);

  // A store failure gives 500; a batch that is not this device's gives 403.
  const auto owned = state.store->batch_owned_by_device(body.batch_id, *device_id);
  if (!owned) return server::Response::bare(500);
  if (!*owned) return server::Response::bare(403);
  const auto root = state.store->bind_batch_root(body.batch_id, state.receive_root);
  if (!root) return server::Response::bare(500);
  const std::filesystem::path batch_root(*root);
  // Both checks only inspect, and they run before the insert, so an item with a bad path or id is
  // never stored; their error is already 400 or 500.
  if (const auto checked = safe_relative(batch_root, body.relative_path); !checked) {
    return server::Response::bare(checked.error());
  }
  if (const auto checked = partial_path(batch_root, body.item_id); !checked) {
    return server::Response::bare(checked.error());
  }

  const core::ReceiveItem item{
      .id = body.item_id,
      .batch_id = body.batch_id,
      .source_item_id = body.source_item_id,
      .source_size = static_cast<std::int64_t>(body.source_size),
      .source_sha256 = body.source_sha256,
      .relative_path = body.relative_path,
      .received_bytes = 0,
      .state = core::ItemState::pending,
  };
  const auto inserted = state.store->create_item(item);
  if (!inserted) return server::Response::bare(500);
  // True means a new row was created, so its progress is zero bytes and pending.
  if (*inserted) return item_response({item.id, 0, item.state});

  // A repeat reports the stored progress, but only for the same description of the item.
  const auto stored = state.store->item_owned_by_device(body.item_id, *device_id);
  if (!stored) return server::Response::bare(500);
  // No item with this id belongs to this device, so the id is taken elsewhere and the answer is
  // 409.
  if (!*stored) return server::Response::bare(409);
  const auto& existing = **stored;
  // Every field except the id must match: the same id with, say, a different source_size gets 409
  // rather than the stored progress.
  if (existing.batch_id != item.batch_id || existing.source_item_id != item.source_item_id ||
      existing.source_size != item.source_size || existing.source_sha256 != item.source_sha256 ||
      existing.relative_path != item.relative_path) {
    return server::Response::bare(409);
  }
  return item_response(
      {existing.id, static_cast<std::uint64_t>(existing.received_bytes), existing.state});
}

}  // namespace

boost::asio::awaitable<server::Response> create_item(const ServiceState& state,
                                                     server::Request& request, ItemRequest body) {
  co_return co_await blocking_answer(state.blocking_pool, state, &store_item,
                                     identity_headers(request.headers), std::move(body));
}

boost::asio::awaitable<server::Response> item_status(const ServiceState& state,
                                                     server::Request& request,
                                                     std::string item_id) {
  // Reads only the stored item and touches no files, so it runs on the store lane.
  ItemStep answer = [](const core::ReceiveItem& item) {
    return item_response({item.id, static_cast<std::uint64_t>(item.received_bytes), item.state});
  };
  co_return co_await with_owned_item(state, request, item_id, state.store_lane, std::move(answer));
}

boost::asio::awaitable<server::Response> with_owned_item(const ServiceState& state,
                                                         const server::Request& request,
                                                         const std::string& item_id,
                                                         const StepLine& where, ItemStep step) {
  auto authenticate = [store = state.store, headers = identity_headers(request.headers)] {
    return authenticated_device(*store, headers);
  };
  // An empty result means the lane was full (503); a present but failed one carries its own
  // status.
  const auto device_id = co_await run_step(state.store_lane, std::move(authenticate));
  if (!device_id) co_return server::Response::bare(503);
  if (!*device_id) co_return server::Response::bare(device_id->error());
  // The guard lives until the coroutine returns, so the lock covers the lookup, the step and the
  // building of the answer.
  const auto guard = co_await ItemLockGuard::acquire(state.item_lock(item_id));
  // The step takes the store, id and device id by value because it runs on another line, apart
  // from this frame.
  auto locked_step = [store = state.store, item_id, device_id = **device_id,
                      step = std::move(step)] {
    // The lookup is repeated under the lock, and an item of another device is answered 404, just
    // like a missing one.
    const auto stored = store->item_owned_by_device(item_id, device_id);
    if (!stored) return server::Response::bare(500);
    if (!*stored) return server::Response::bare(404);
    return step(**stored);
  };
  auto answer = co_await run_step(where, std::move(locked_step));
  co_return answer ? std::move(*answer) : server::Response::bare(503);
}

}  // namespace ostrevo::api
