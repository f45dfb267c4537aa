/*
 * Builds the HTTPS request handler: a route table with each route's handler, its body reading and
 * its guard. The caller's state is copied once into a shared pointer that every route lambda
 * captures. Record routes read a JSON body up to a byte limit into a typed record before calling
 * their handler. Param routes pass their one path parameter. Every route after the health,
 * certificate and pairing routes runs behind the signature check middleware.
 */
#include "api/routes.hpp"

#include "api/auth.hpp"
#include "api/batches.hpp"
#include "api/health.hpp"
#include "api/items.hpp"
#include "api/pairing.hpp"
#include "api/upload.hpp"
#include "api/verify.hpp"
#include "http/record.hpp"
#include "http/router.hpp"

#include <memory>

namespace ostrevo::api {

namespace {

using server::PathParams;
using server::Request;
using server::Response;
using State = std::shared_ptr<const ServiceState>;

// Handlers are plain function pointers, so a route lambda captures only the pointer, the limit and
// the shared state.
template <class Record>
using RecordHandler = boost::asio::awaitable<Response> (*)(const ServiceState&, Request&, Record);
using ParamHandler = boost::asio::awaitable<Response> (*)(const ServiceState&, Request&,
                                                          std::string);

// The state is owned by the router, which outlives every request it serves.
template <class Record>
boost::asio::awaitable<Response> run_record(const ServiceState* state, Request& request,
                                            std::size_t limit, RecordHandler<Record> handler) {
  // Reads and parses the body as `Record`, refusing a body larger than `limit`.
  auto record = co_await server::extract_json_record<Record>(request, limit);
  // A failed extraction already carries the response to send, so it goes back unchanged and the
  // handler never runs.
  if (!record) co_return std::move(record.error());
  co_return co_await handler(*state, request, std::move(*record));
}

template <class Record>
server::RouteHandler record_route(const State& state, std::size_t limit,
                                  RecordHandler<Record> handler) {
  // Capturing the shared pointer keeps the state alive as long as the router holds this route,
  // which is what makes the raw pointer passed to run_record valid.
  return [state, limit, handler](Request& request, const PathParams&) {
    return run_record<Record>(state.get(), request, limit, handler);
  };
}

server::RouteHandler param_route(const State& state, ParamHandler handler) {
  return [state, handler](Request& request, const PathParams& params) {
    // Each param route pattern has exactly one parameter (:device_id, :batch_id or :item_id), so
    // front() is that id.
    return handler(*state, request, params.front());
  };
}

}  // namespace

server::RequestHandler make_router(const ServiceState& service_state) {
  // After this copy, the caller's object need not outlive the returned handler.
  const auto state = std::make_shared<const ServiceState>(service_state);
  auto router = std::make_shared<server::Router>();

  // Health needs no state and no check.
  router->add("GET", "/v1/health", [](Request&, const PathParams&) { return health(); });
  router->add("GET", "/v1/receiver/certificate",
              [state](Request&, const PathParams&) { return certificate(*state); });
  // Pairing is unsigned, so it takes pairing_attempt where signed routes take the signature check,
  // and it uses the general JSON limit rather than kSignedBodyLimit.
  router->add("POST", "/v1/pair/confirm",
              record_route<ConfirmRequest>(state, server::kJsonBodyLimit, &confirm),
              &pairing_attempt);

  // The signature check guards every signed route, its 405 answer included.
  const server::Middleware check = [state](Request& request, const server::Next& next) {
    return signed_auth(*state, request, next);
  };
  router->add("DELETE", "/v1/devices/:device_id", param_route(state, &revoke_device), check);
  router->add("POST", "/v1/batches",
              record_route<BatchRequest>(state, kSignedBodyLimit, &create_batch), check);
  router->add("GET", "/v1/batches/:batch_id", param_route(state, &get_batch), check);
  router->add("POST", "/v1/items", record_route<ItemRequest>(state, kSignedBodyLimit, &create_item),
              check);
  router->add("GET", "/v1/items/:item_id", param_route(state, &item_status), check);
  router->add("PUT", "/v1/items/:item_id/content", param_route(state, &upload_item), check);
  router->add("POST", "/v1/items/:item_id/verify", param_route(state, &verify_item), check);
  router->add("POST", "/v1/items/:item_id/revalidate", param_route(state, &revalidate_item), check);

  // The router is captured by shared pointer, so the route table lives as long as any copy of this
  // handler.
  return [router](Request& request) { return router->handle(request); };
}

}  // namespace ostrevo::api
