#include "ostrevo/core/errors.hpp"
#include "runtime/memory_return.hpp"
#include "transport/body_budget.hpp"
#include "transport/body_pool.hpp"
#include "transport/handshake_gate.hpp"
#include "transport/http1_connection.hpp"
#include "transport/http2_connection.hpp"
#include "transport/key_update_limit.hpp"
#include "transport/limits.hpp"
#include "transport/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace ostrevo::server {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view alpn_selected(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  if (protocol == nullptr) return {};
  return {reinterpret_cast<const char*>(protocol), length};
}

// Reads until the bytes either are the HTTP/2 preface or cannot become it. Nullopt when the
// connection ended or timed out first.
asio::awaitable<std::optional<std::string>> sniff(TlsStream& stream) {
  std::string seen;
  std::array<char, 4096> buffer;
  beast::get_lowest_layer(stream).expires_after(scaled(kRequestHeadTimeout));
  while (seen.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(std::string_view(seen))) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    if (error) co_return std::nullopt;
    seen.append(buffer.data(), n);
  }
  co_return seen;
}

// The TLS stream of a connection and the limit on its peer's key updates, which cuts it.
struct Secured {
  Secured(BufferedTcpStream next, asio::ssl::context& tls) : stream(std::move(next), tls) {
    key_updates.watch(stream.native_handle(), stream.next_layer());
  }
  // Before the stream, so that it outlives the TLS object that reports to it.
  KeyUpdateLimit key_updates;
  TlsStream stream;
};

// Closes what `weak` points to, if it is still there, on the connection's loop.
template <class Stream>
std::function<void()> closer(std::weak_ptr<Stream> weak, asio::any_io_executor loop) {
  return [weak = std::move(weak), loop] {
    asio::post(loop, [weak] {
      if (const auto stream = weak.lock()) beast::get_lowest_layer(*stream).close();
    });
  };
}

// A connection placed on a loop; its place on the loop and its slot count until it closes.
asio::awaitable<void> serve_placed([[maybe_unused]] LoopLease place, ConnectionSlots::Slot slot,
                                   asio::ip::tcp::socket socket,
                                   std::shared_ptr<asio::ssl::context> tls, RequestHandler handler,
                                   SharedLimits limits) {
  co_await serve_connection(std::move(socket), std::move(tls), std::move(handler), limits,
                            slot.peer());
}

}  // namespace

asio::awaitable<std::optional<Response>> run_handler(const RequestHandler& handler,
                                                     Request& request) {
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
  }
  co_return std::nullopt;
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       RequestHandler handler, SharedLimits limits,
                                       std::shared_ptr<Peer> peer) {
  struct Counted {
    Counted() { MemoryReturn::process().connection_opened(); }
    ~Counted() { MemoryReturn::process().connection_closed(); }
  } counted;
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  const auto loop = co_await asio::this_coro::executor;
  // Until its first bytes arrive, a connection is its socket: no TLS state, no read buffer.
  auto tcp = std::make_shared<beast::tcp_stream>(std::move(socket));
  // A newcomer given this connection's slot closes it, on its own loop.
  peer->on_evict(closer(std::weak_ptr(tcp), loop));
  // The handshake's limit counts from accept.
  tcp->expires_after(scaled(kHandshakeTimeout));
  HandshakeGate gate;
  std::array<unsigned char, HandshakeGate::kOpeningSize> opening;
  auto [opening_error, ignored_size] =
      co_await asio::async_read(*tcp, asio::buffer(opening), kTuple);
  if (opening_error || !gate.admit(opening)) {
    tcp->close();
    co_return;
  }
  auto secured =
      std::make_shared<Secured>(BufferedTcpStream(std::move(*tcp), kSocketReadSize, opening), *tls);
  // Nothing ran on this loop since the move, so no close posted for `tcp` can find it moved.
  tcp.reset();
  std::shared_ptr<TlsStream> stream(secured, &secured->stream);
  peer->on_evict(closer(std::weak_ptr(stream), loop));
  stream->next_layer().watch_handshake(gate);
  auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (error) {
    beast::get_lowest_layer(*stream).close();
    co_return;
  }
  stream->next_layer().end_handshake();
  ConnectionAccounts accounts{limits.bodies->account(peer), limits.heads->account(peer), peer};
  if (alpn_selected(*stream) == "h2") {
    co_await serve_http2(std::move(stream), std::move(handler), {}, std::move(accounts));
    co_return;
  }
  auto initial = co_await sniff(*stream);
  if (!initial) {
    beast::get_lowest_layer(*stream).close();
    co_return;
  }
  if (initial->starts_with(kHttp2Preface)) {
    co_await serve_http2(std::move(stream), std::move(handler), std::move(*initial),
                         std::move(accounts));
  } else {
    co_await serve_http1(std::move(stream), std::move(handler), std::move(*initial),
                         std::move(accounts));
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<asio::ssl::context> tls, RequestHandler handler,
                                  Runtime& runtime, SharedLimits limits) {
  MemoryReturn::process().configure({scaled(kTrimDelay), kTrimWaveConnections, kTrimChurnBytes,
                                     [](std::chrono::steady_clock::duration idle) {
                                       return BodyPool::process().drop_if_idle(idle);
                                     }});
  limits.bodies->on_empty([] { MemoryReturn::process().bodies_released(); });
  limits.bodies->on_freed([](std::size_t bytes) { MemoryReturn::process().body_freed(bytes); });
  asio::steady_timer retry(co_await asio::this_coro::executor);
  for (;;) {
    // The socket is made on the loop it will live on, so none of its steps runs elsewhere.
    LoopLease place = runtime.place_connection();
    const auto loop = place.executor();
    auto [error, socket] = co_await acceptor.async_accept(loop, kTuple);
    if (error) {
      // Out of descriptors and similar conditions pass; keep the service up and try again.
      retry.expires_after(scaled(kAcceptRetry));
      co_await retry.async_wait(kTuple);
      continue;
    }
    // A peer past its address's share of connections is closed before it costs a handshake;
    // past the process's, the slot of an older connection without a paired request is taken.
    // One that is already gone has no address and nothing to serve.
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    auto slot = ignored ? std::nullopt : limits.connections->take(peer.address());
    if (!slot) {
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(
        loop,
        serve_placed(std::move(place), std::move(*slot), std::move(socket), tls, handler, limits),
        asio::detached);
  }
}

asio::awaitable<std::expected<void, std::string>> listen_and_serve(
    asio::ip::tcp::endpoint endpoint, std::shared_ptr<asio::ssl::context> tls,
    RequestHandler handler, Runtime& runtime) {
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code error;
  const auto failed = [&] {
    return std::unexpected(
        core::os_error_text(std::error_code(error.value(), std::system_category())));
  };
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return failed();
  co_await accept_loop(std::move(acceptor), std::move(tls), std::move(handler), runtime);
  co_return std::expected<void, std::string>{};
}

}  // namespace ostrevo::server
