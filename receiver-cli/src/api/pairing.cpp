#include "api/pairing.hpp"

#include "api/auth.hpp"
#include "api/clock.hpp"
#include "ostrevo/core/json.hpp"
#include "transport/limits.hpp"

#include <chrono>
#include <optional>

namespace ostrevo::api {
namespace {

// The store's part of each handler, as one blocking job.

server::Response confirm_pairing(const ServiceState& state, ConfirmRequest body,
                                 std::int64_t time) {
  const core::PairedDevice device{std::move(body.device_id), std::move(body.device_name),
                                  std::move(body.platform), std::move(body.device_public_key)};
  const auto paired = state.store->pair_device(body.pairing_id, body.one_time_secret, device, time);
  if (!paired) return server::Response::bare(500);
  if (!*paired) return server::Response::bare(401);
  // Its first signed request is judged against the key it just brought.
  state.active_devices->learn(**paired, body.pairing_id);
  return server::Response::json(
      200, core::to_json(ConfirmResponse{(*paired)->id, core::DeviceState::active}));
}

server::Response revoke(const ServiceState& state, const server::Headers& headers,
                        const std::string& device_id) {
  const auto authenticated = authenticated_device(*state.store, headers);
  if (!authenticated) return server::Response::bare(authenticated.error());
  // A device may only revoke itself; ids compare byte for byte.
  if (device_id != *authenticated) return server::Response::bare(403);
  const auto revoked = state.store->revoke_device(device_id, now());
  if (!revoked) return server::Response::bare(500);
  state.active_devices->forget(device_id);
  return server::Response::bare(204);
}

}  // namespace

boost::asio::awaitable<server::Response> pairing_attempt(server::Request& request,
                                                         const server::Next& next) {
  const std::optional<server::Peer::Place> place =
      request.peer ? request.peer->enter_keyless(server::kKeylessPerAddress) : std::nullopt;
  if (request.peer && !place) co_return server::Response::bare(503);
  request.body_terms = {
      std::chrono::steady_clock::now() + server::scaled(server::kPairingBodyTimeout), true};
  co_return co_await next(request);
}

boost::asio::awaitable<server::Response> confirm(const ServiceState& state,
                                                 server::Request& request, ConfirmRequest body) {
  // An empty pairing id or secret is left to the sessions, among which it finds none.
  if (body.device_id.empty() || body.device_name.empty() || body.platform.empty() ||
      body.device_public_key.empty()) {
    co_return server::Response::bare(400);
  }
  const std::int64_t time = now();
  // An attempt that no open session takes is answered from memory, as the store would answer
  // it: a flood of guesses costs no store step and takes no place in the lane.
  using Pairing = ActiveDevices::Pairing;
  const auto verdict =
      co_await state.active_devices->pairing(body.pairing_id, body.one_time_secret, time);
  if (verdict == Pairing::closed) co_return server::Response::bare(401);
  if (verdict == Pairing::busy) co_return server::Response::bare(503);
  // It needs no key: it waits in the store lane's keyless line, in its address's turn.
  auto attempt = [state, body = std::move(body), time]() mutable {
    return confirm_pairing(state, std::move(body), time);
  };
  const auto address = request.peer ? request.peer->address() : boost::asio::ip::address();
  auto answer = co_await server::run_on_lane(*state.store_lane, address, std::move(attempt));
  co_return answer ? std::move(*answer) : server::Response::bare(503);
}

boost::asio::awaitable<server::Response> revoke_device(const ServiceState& state,
                                                       server::Request& request,
                                                       std::string device_id) {
  co_return co_await blocking_answer(state.store_lane, state, &revoke,
                                     identity_headers(request.headers), std::move(device_id));
}

}  // namespace ostrevo::api
