#include "tls.hpp"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ostrevo::bench {
namespace {

std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Like the receiver's own reads under TLS: up to this much per receive from the socket.
constexpr std::size_t kSocketBufferSize = 256 * 1024;

// One socket receive takes whatever has arrived, up to kSocketBufferSize, rather than a
// record header and then its body: two system calls per 16 KiB record otherwise.
void read_in_bulk(SSL* ssl) {
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kSocketBufferSize);
}

void no_delay(int fd) {
  const int one = 1;
  // Only latency depends on it; a failure leaves a working, slower socket.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

std::expected<sockaddr_in, std::string> loopback_address(std::string_view host,
                                                         std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
    return std::unexpected("not an IPv4 address: " + text);
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127)
    return std::unexpected("only loopback addresses are used: " + text);
  return address;
}

}  // namespace

std::string openssl_error(std::string_view what) {
  char text[256] = "no OpenSSL error queued";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof(text));
  }
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

std::expected<std::size_t, std::string> TlsSocket::read_some(char* out, std::size_t size) {
  std::size_t got = 0;
  if (SSL_read_ex(ssl_.get(), out, size, &got) == 1) return got;
  const int error = SSL_get_error(ssl_.get(), 0);
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  return std::unexpected(error == SSL_ERROR_SYSCALL ? os_error("read") : openssl_error("SSL_read"));
}

std::expected<void, std::string> TlsSocket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) {
      const int error = SSL_get_error(ssl_.get(), 0);
      return std::unexpected(error == SSL_ERROR_SYSCALL ? os_error("write")
                                                        : openssl_error("SSL_write"));
    }
    bytes.remove_prefix(written);
  }
  // The records may wait in a buffering BIO (see connect_tls).
  if (BIO_flush(SSL_get_wbio(ssl_.get())) != 1) return std::unexpected(os_error("write"));
  return {};
}

std::string_view TlsSocket::alpn() const {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
  return {reinterpret_cast<const char*>(protocol), length};
}

std::expected<SslCtxPtr, std::string> client_context(std::string_view alpn) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return std::unexpected(openssl_error("SSL_CTX_new"));
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1)
    return std::unexpected(openssl_error("TLS 1.3 only"));
  // A server that closes without close_notify has simply finished.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  std::string wire(1, static_cast<char>(alpn.size()));
  wire.append(alpn);
  if (SSL_CTX_set_alpn_protos(context.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0)
    return std::unexpected(openssl_error("ALPN"));
  return context;
}

std::expected<TlsSocket, std::string> connect_tls(SSL_CTX* context, std::string_view host,
                                                  std::uint16_t port) {
  const auto address = loopback_address(host, port);
  if (!address) return std::unexpected(address.error());
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return std::unexpected(os_error("connect"));
  no_delay(fd.get());
  SslPtr ssl(SSL_new(context));
  if (!ssl) return std::unexpected(openssl_error("SSL"));
  // Records leave through a 256 KiB buffer, so that a large body costs one socket write per
  // 16 records instead of one per record: the client has to stay far faster than any server.
  BIO* socket_bio = BIO_new_socket(fd.get(), BIO_NOCLOSE);
  BIO* buffer_bio = BIO_new(BIO_f_buffer());
  if (socket_bio == nullptr || buffer_bio == nullptr || BIO_up_ref(socket_bio) != 1) {
    BIO_free(socket_bio);
    BIO_free(buffer_bio);
    return std::unexpected(openssl_error("BIO"));
  }
  BIO_push(buffer_bio, socket_bio);
  // From here the SSL owns both: the socket BIO for reading, the chain for writing.
  SSL_set_bio(ssl.get(), socket_bio, buffer_bio);
  if (BIO_set_write_buffer_size(buffer_bio, kSocketBufferSize) != 1)
    return std::unexpected(openssl_error("BIO"));
  read_in_bulk(ssl.get());
  if (SSL_connect(ssl.get()) != 1) return std::unexpected(openssl_error("TLS handshake"));
  return TlsSocket(std::move(fd), std::move(ssl));
}

std::expected<Fd, std::string> listen_on(std::string_view listen) {
  const auto colon = listen.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(listen.data() + colon + 1, listen.data() + listen.size(), port).ec !=
          std::errc())
    return std::unexpected("listen address must be host:port: " + std::string(listen));
  const auto address = loopback_address(listen.substr(0, colon), port);
  if (!address) return std::unexpected(address.error());
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error("socket"));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    return std::unexpected(os_error("SO_REUSEADDR"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return std::unexpected(os_error("bind " + std::string(listen)));
  if (::listen(fd.get(), 64) != 0) return std::unexpected(os_error("listen"));
  return fd;
}

std::expected<TlsSocket, std::string> accept_tls(SSL_CTX* context, int listener) {
  Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::unexpected(os_error("accept"));
  no_delay(fd.get());
  SslPtr ssl(SSL_new(context));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return std::unexpected(openssl_error("SSL"));
  // A client that closes without close_notify has simply finished.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  read_in_bulk(ssl.get());
  if (SSL_accept(ssl.get()) != 1) return std::unexpected(openssl_error("TLS handshake"));
  return TlsSocket(std::move(fd), std::move(ssl));
}

}  // namespace ostrevo::bench
