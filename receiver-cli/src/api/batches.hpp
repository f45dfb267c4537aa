// POST /v1/batches and GET /v1/batches/:batch_id.
#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <string>
#include <string_view>

namespace ostrevo::api {

// Body of POST /v1/batches: every field must be non-empty (else 400), and device_id must equal the
// signing device (else 403).
struct BatchRequest {
  std::string batch_id;
  std::string source_batch_id;
  std::string device_id;
  std::string relative_directory;
  static constexpr std::string_view record_name = "BatchRequest";
};
// Names the four fields for reflection, as to_json does for BatchResponse.
BOOST_DESCRIBE_STRUCT(BatchRequest, (), (batch_id, source_batch_id, device_id, relative_directory))

struct BatchResponse {
  // The stored batch id, answered under this name.
  std::string batch_id;
  std::string source_batch_id;
  std::string relative_directory;
};
BOOST_DESCRIBE_STRUCT(BatchResponse, (), (batch_id, source_batch_id, relative_directory))

// 201 with an empty body for a new batch and for a matching repeat.
boost::asio::awaitable<server::Response> create_batch(const ServiceState& state,
                                                      server::Request& request, BatchRequest body);
// 200 with a BatchResponse, 404 when the signing device has no batch with this id, 401 or 500 as
// the device check or store decides.
boost::asio::awaitable<server::Response> get_batch(const ServiceState& state,
                                                   server::Request& request, std::string batch_id);

}  // namespace ostrevo::api
