// Accepting connections and serving HTTP/1.1 and HTTP/2 over TLS.
#pragma once

#include "http/http.hpp"
#include "runtime/runtime.hpp"
#include "transport/body_budget.hpp"
#include "transport/buffered_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ostrevo::server {

using TlsStream = boost::asio::ssl::stream<BufferedTcpStream>;

// Binds the listener and serves until the process ends; returns only on a bind failure,
// with the operating system's error text. Each connection goes to one of the runtime's event
// loops and stays there.
boost::asio::awaitable<std::expected<void, std::string>> listen_and_serve(
    boost::asio::ip::tcp::endpoint endpoint, std::shared_ptr<boost::asio::ssl::context> tls,
    RequestHandler handler, Runtime& runtime);

// An already bound and listening acceptor (tests bind port 0 and read it back). One acceptor
// hands the connections to the loops: acceptors of their own on one port (SO_REUSEPORT) would
// also let a second receiver bind the port that this one serves. Request bodies count against
// `budget`, the process's unless a test gives its own.
boost::asio::awaitable<void> accept_loop(
    boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls,
    RequestHandler handler, Runtime& runtime,
    std::shared_ptr<BodyBudget> budget = BodyBudget::process());

// One accepted connection: TLS handshake within 10 s, then HTTP/2 (ALPN "h2" or the client
// preface) or HTTP/1.1; its request bodies count against an account of `budget`.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<boost::asio::ssl::context> tls,
                                              RequestHandler handler,
                                              std::shared_ptr<BodyBudget> budget);

}  // namespace ostrevo::server
