// The HTTPS service: start-up steps and the accept loop.
#pragma once

#include "http/http.hpp"
#include "ostrevo/core/store.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

namespace ostrevo::api {
struct ServiceState;
}

namespace ostrevo::server {

using RouterFactory = std::function<RequestHandler(const api::ServiceState&)>;

// Makes or loads the TLS identity, resolves the receive directory, binds legacy batches,
// builds the shared state and the router, prints the listen line, then binds and serves.
// Returns only when the service fails; the error is the text printed after
// "receiver service failed: ". Runs on the runtime's main loop, whose connections and blocking
// work it spreads over the runtime.
boost::asio::awaitable<std::expected<void, std::string>> serve(Runtime& runtime,
                                                               core::ReceiverStore store,
                                                               std::string listen);

// The same with another route table (tests).
boost::asio::awaitable<std::expected<void, std::string>> serve(Runtime& runtime,
                                                               core::ReceiverStore store,
                                                               std::string listen,
                                                               RouterFactory make_router);

}  // namespace ostrevo::server
