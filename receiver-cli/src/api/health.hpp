// GET /v1/health and GET /v1/receiver/certificate (public).
#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>

namespace ostrevo::api {

struct HealthResponse {
  std::uint32_t protocol_version = 1;
  std::string service = "ostrevo-receiver";
};
BOOST_DESCRIBE_STRUCT(HealthResponse, (), (protocol_version, service))

struct CertificateResponse {
  std::string sha256;
};
BOOST_DESCRIBE_STRUCT(CertificateResponse, (), (sha256))

boost::asio::awaitable<server::Response> health();

// The fingerprint of receiver-cert.pem beside the database, as the file is when the request
// comes (kept in memory between its changes, api/certificate_cache.hpp); a bare 500 when the
// file is unreadable, not UTF-8 or not valid Base64.
boost::asio::awaitable<server::Response> certificate(const ServiceState& state);

}  // namespace ostrevo::api
