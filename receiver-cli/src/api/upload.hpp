// PUT /v1/items/:item_id/content: one contiguous range per request, appended to the item's
// partial file, made durable, then committed by a compare-and-set on the stored byte count.
#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevo::api {

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// "bytes <start>-<end>/<total>", each an unsigned 64-bit decimal with an optional "+" and
// leading zeros; nullopt for anything else (including non-text bytes and the empty value).
std::optional<ContentRange> parse_content_range(std::string_view value);

// The body is request.body, already read by the signature check.
boost::asio::awaitable<server::Response> upload_item(const ServiceState& state,
                                                     server::Request& request, std::string item_id);

}  // namespace ostrevo::api
