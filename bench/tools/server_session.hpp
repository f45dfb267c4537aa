// The reference server's side of one connection: requests are read whole, handed to the
// handler on this same thread, answered, and only then is the next one read.
#pragma once

#include "serial_service.hpp"
#include "tls.hpp"

#include <expected>
#include <string>

namespace ostrevo::bench {

// Until the client closes the connection.
std::expected<void, std::string> serve_http1(TlsSocket& socket, const Handler& handler);
std::expected<void, std::string> serve_http2(TlsSocket& socket, const Handler& handler);

}  // namespace ostrevo::bench
