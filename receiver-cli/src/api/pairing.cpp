#include "api/pairing.hpp"

#include "api/auth.hpp"
#include "api/clock.hpp"
#include "ostrevo/core/json.hpp"

namespace ostrevo::api {

boost::asio::awaitable<server::Response> confirm(const ServiceState& state, server::Request&,
                                                 ConfirmRequest body) {
  // An empty pairing id or secret is left to the store, which finds no session for it.
  if (body.device_id.empty() || body.device_name.empty() || body.platform.empty() ||
      body.device_public_key.empty()) {
    co_return server::Response::bare(400);
  }
  const std::int64_t time = now();
  const core::PairedDevice device{std::move(body.device_id), std::move(body.device_name),
                                  std::move(body.platform), std::move(body.device_public_key)};
  const auto paired = state.store->pair_device(body.pairing_id, body.one_time_secret, device, time);
  if (!paired) co_return server::Response::bare(500);
  if (!*paired) co_return server::Response::bare(401);
  co_return server::Response::json(
      200, core::to_json(ConfirmResponse{(*paired)->id, core::DeviceState::active}));
}

boost::asio::awaitable<server::Response> revoke_device(const ServiceState& state,
                                                       server::Request& request,
                                                       std::string device_id) {
  const auto authenticated = authenticated_device(*state.store, request.headers);
  if (!authenticated) co_return server::Response::bare(authenticated.error());
  // A device may only revoke itself; ids compare byte for byte.
  if (device_id != *authenticated) co_return server::Response::bare(403);
  const auto revoked = state.store->revoke_device(device_id, now());
  if (!revoked) co_return server::Response::bare(500);
  co_return server::Response::bare(204);
}

}  // namespace ostrevo::api
