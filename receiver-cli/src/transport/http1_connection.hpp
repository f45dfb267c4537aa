// The HTTP/1.1 connection driver over an established TLS stream.
#pragma once

#include "transport/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <string>

namespace ostrevo::server {

// Serves HTTP/1.1 requests one after another on the connection until it closes: Beast parses
// each head and body; `initial` holds bytes already read while telling the protocols apart.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<TlsStream> stream, RequestHandler handler,
                                         std::string initial, ConnectionAccounts accounts);

// A Request from a parsed HTTP/1.1 head: method, path and query split, header names in lower
// case. The body source is left to the caller.
Request make_request(const boost::beast::http::request_header<>& head);

}  // namespace ostrevo::server
