#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"

namespace ostrevo::api {

// The whole HTTPS API: route table, signature check, record reading and handlers.
server::RequestHandler make_router(const ServiceState& state);

}  // namespace ostrevo::api
