/*
 * Answers the health check with a default-built HealthResponse, and hands the certificate request
 * to the answer of state.certificate.
 */
#include "api/health.hpp"

#include "ostrevo/core/json.hpp"

namespace ostrevo::api {

boost::asio::awaitable<server::Response> health() {
  co_return server::Response::json(200, core::to_json(HealthResponse{}));
}

boost::asio::awaitable<server::Response> certificate(const ServiceState& state) {
  co_return co_await state.certificate->answer();
}

}  // namespace ostrevo::api
