// POST /v1/items and GET /v1/items/:item_id.
#pragma once

#include "api/service_state.hpp"
#include "ostrevo/core/states.hpp"
#include "server/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrevo::api {

struct ItemRequest {
  std::string item_id;
  std::string batch_id;
  std::string source_item_id;
  std::uint64_t source_size = 0;
  std::string source_sha256;
  std::string relative_path;
  static constexpr std::string_view record_name = "ItemRequest";
};
BOOST_DESCRIBE_STRUCT(ItemRequest, (),
                      (item_id, batch_id, source_item_id, source_size, source_sha256,
                       relative_path))

// The item's progress; also the answer of a content upload.
struct ItemResponse {
  std::string item_id;
  std::uint64_t received_bytes = 0;
  core::ItemState state = core::ItemState::pending;
};
BOOST_DESCRIBE_STRUCT(ItemResponse, (), (item_id, received_bytes, state))
server::Response item_response(const ItemResponse& response);

// 200 with ItemResponse for a new item and for a matching repeat.
boost::asio::awaitable<server::Response> create_item(const ServiceState& state,
                                                     server::Request& request, ItemRequest body);
// An item of the authenticated device, looked up while its lock is held.
struct LockedItem {
  ItemLockGuard guard;
  core::ReceiveItem item;
};

// The start of every request on one item: authenticate the device, take the item's lock, look
// the item up. Fails with the status to answer (401, 404 or 500); on success the caller holds
// the lock until it drops the result.
boost::asio::awaitable<std::expected<LockedItem, unsigned>> lock_owned_item(
    const ServiceState& state, const server::Request& request, const std::string& item_id);

boost::asio::awaitable<server::Response> item_status(const ServiceState& state,
                                                     server::Request& request, std::string item_id);

}  // namespace ostrevo::api
