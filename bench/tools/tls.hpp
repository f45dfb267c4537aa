// Blocking TLS 1.3 over loopback TCP for the benchmark client and the reference server: one
// thread, one connection at a time, no event loop, so that what they cost is easy to see.
#pragma once

#include "ostrevo/core/files.hpp"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrevo::bench {

using Fd = core::UniqueFd;

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The text of the newest OpenSSL error after `what`, for messages.
std::string openssl_error(std::string_view what);

// One established TLS connection over a blocking socket.
class TlsSocket {
 public:
  TlsSocket(Fd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}
  // Bytes read into `out` (at least one), 0 at a clean close, or an error.
  std::expected<std::size_t, std::string> read_some(char* out, std::size_t size);
  std::expected<void, std::string> write_all(std::string_view bytes);
  // The protocol that ALPN chose ("h2", "http/1.1"), empty if none.
  std::string_view alpn() const;

 private:
  Fd fd_;
  SslPtr ssl_;
};

// TLS 1.3 only; the client trusts any certificate, since it talks to servers it started
// itself on loopback. `alpn` is one protocol name ("h2" or "http/1.1").
std::expected<SslCtxPtr, std::string> client_context(std::string_view alpn);
std::expected<TlsSocket, std::string> connect_tls(SSL_CTX* context, std::string_view host,
                                                  std::uint16_t port);

// A listening loopback socket; `listen` is "host:port".
std::expected<Fd, std::string> listen_on(std::string_view listen);
// The next connection, its handshake done under `context` (the receiver's own TLS settings).
std::expected<TlsSocket, std::string> accept_tls(SSL_CTX* context, int listener);

}  // namespace ostrevo::bench
