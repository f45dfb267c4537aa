// Accepting connections and serving HTTP/1.1 and HTTP/2 over TLS.
#pragma once

#include "http/http.hpp"
#include "runtime/runtime.hpp"
#include "transport/body_budget.hpp"
#include "transport/buffered_stream.hpp"
#include "transport/connection_slots.hpp"
#include "transport/head_budget.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostrevo::server {

using TlsStream = boost::asio::ssl::stream<BufferedTcpStream>;

// What the connections of one listener share: the process's own budgets and connection slots,
// unless a test gives smaller ones.
struct SharedLimits {
  std::shared_ptr<BodyBudget> bodies = BodyBudget::process();
  std::shared_ptr<HeadBudget> heads = HeadBudget::process();
  std::shared_ptr<ConnectionSlots> connections = ConnectionSlots::process();
};

// One connection's peer and its shares of the budgets.
struct ConnectionAccounts {
  std::shared_ptr<BodyBudget::Account> bodies;
  std::shared_ptr<HeadBudget::Account> heads;
  std::shared_ptr<Peer> peer;
};

// Binds the listener and serves until the process ends; returns only on a bind failure,
// with the operating system's error text. Each connection goes to one of the runtime's event
// loops and stays there.
boost::asio::awaitable<std::expected<void, std::string>> listen_and_serve(
    boost::asio::ip::tcp::endpoint endpoint, std::shared_ptr<boost::asio::ssl::context> tls,
    RequestHandler handler, Runtime& runtime);

// An already bound and listening acceptor (tests bind port 0 and read it back). One acceptor
// hands the connections to the loops: acceptors of their own on one port (SO_REUSEPORT) would
// also let a second receiver bind the port that this one serves. A connection past the
// connection slots of `limits` is closed at once; the others' request heads and bodies count
// against its budgets.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         RequestHandler handler, Runtime& runtime,
                                         SharedLimits limits = {});

// One accepted connection from `peer`: TLS handshake within 10 s, then HTTP/2 (ALPN "h2" or the
// client preface) or HTTP/1.1; its request heads and bodies count against accounts of `limits`.
// Evicting the peer closes the connection.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<boost::asio::ssl::context> tls,
                                              RequestHandler handler, SharedLimits limits,
                                              std::shared_ptr<Peer> peer);

// Runs the handler on a request. A request it aborts (a RequestAborted, or any other
// exception) is reported on standard error and gets no answer: nullopt.
boost::asio::awaitable<std::optional<Response>> run_handler(const RequestHandler& handler,
                                                            Request& request);

}  // namespace ostrevo::server
