// The HTTP/2 connection driver over an established TLS stream.
#pragma once

#include "transport/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace ostrevo::server {

// Serves the HTTP/2 connection until it closes, driving its socket-free session
// (http2_session.hpp); `initial` holds bytes already read, such as the client preface.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<TlsStream> stream, RequestHandler handler,
                                         std::string initial, ConnectionAccounts accounts);

}  // namespace ostrevo::server
