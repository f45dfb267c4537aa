// POST /v1/items and GET /v1/items/:item_id.
#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"
#include "ostrevo/core/states.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <cstdint>
#include <functional>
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
// The part of a request on one item that runs with the item's lock held: from the stored item
// (of the authenticated device) to the answer.
using ItemStep = std::function<server::Response(const core::ReceiveItem& item)>;

// Every request on one item: authenticate the device (one step on the store lane), take the
// item's lock, then look the item up and run `step` on it as one more blocking step on `where`
// (the store lane, or the blocking pool for a step that touches files), so that nothing
// suspends between the lookup and the answer. Answers 401, 404 or 500 on the way, and 503 when
// a line is full; the lock is released once the answer is built.
boost::asio::awaitable<server::Response> with_owned_item(const ServiceState& state,
                                                         const server::Request& request,
                                                         const std::string& item_id,
                                                         const StepLine& where, ItemStep step);

boost::asio::awaitable<server::Response> item_status(const ServiceState& state,
                                                     server::Request& request, std::string item_id);

}  // namespace ostrevo::api
