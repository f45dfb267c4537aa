// One client connection to a server under test, HTTP/1.1 or HTTP/2, driven from one thread.
#pragma once

#include "message.hpp"
#include "tls.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ostrevo::bench {

class ClientSession {
 public:
  virtual ~ClientSession() = default;
  // Sends `requests` in order with at most `in_flight` of them unanswered (HTTP/1.1 always
  // waits for each answer), each next one as soon as a slot frees; the answers in request
  // order. Bodies are written straight from the requests' buffers.
  virtual std::expected<std::vector<Answer>, std::string> exchange(
      std::span<const Request> requests, std::size_t in_flight) = 0;
};

std::expected<std::unique_ptr<ClientSession>, std::string> open_http1(TlsSocket socket,
                                                                      std::string authority);
std::expected<std::unique_ptr<ClientSession>, std::string> open_http2(TlsSocket socket,
                                                                      std::string authority);

// Connects to host:port with TLS 1.3 and the protocol's ALPN name, and checks that the server
// chose it.
std::expected<std::unique_ptr<ClientSession>, std::string> connect_session(const std::string& host,
                                                                           std::uint16_t port,
                                                                           bool http2);

}  // namespace ostrevo::bench
