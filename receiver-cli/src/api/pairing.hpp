// POST /v1/pair/confirm (public) and DELETE /v1/devices/:device_id (signed).
#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"
#include "http/router.hpp"
#include "ostrevo/core/states.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <string>
#include <string_view>

namespace ostrevo::api {

struct ConfirmRequest {
  std::string pairing_id;
  std::string one_time_secret;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string device_public_key;
  static constexpr std::string_view record_name = "ConfirmRequest";
};
BOOST_DESCRIBE_STRUCT(ConfirmRequest, (),
                      (pairing_id, one_time_secret, device_id, device_name, platform,
                       device_public_key))

struct ConfirmResponse {
  std::string device_id;
  core::DeviceState pairing_state = core::DeviceState::active;
};
BOOST_DESCRIBE_STRUCT(ConfirmResponse, (), (device_id, pairing_state))

// In front of a pairing attempt, from its head: one of the few places its peer address has for
// work that needs no key (503 without one), and a short deadline for its body to arrive in full.
boost::asio::awaitable<server::Response> pairing_attempt(server::Request& request,
                                                         const server::Next& next);

// 200 with ConfirmResponse; 400 for an empty identity field, 401 when no session matches or the
// device id holds another key, 500 on a store failure.
boost::asio::awaitable<server::Response> confirm(const ServiceState& state,
                                                 server::Request& request, ConfirmRequest body);

// A device revokes itself: 204; 401 unauthenticated, 403 for another device's id, 500.
boost::asio::awaitable<server::Response> revoke_device(const ServiceState& state,
                                                       server::Request& request,
                                                       std::string device_id);

}  // namespace ostrevo::api
