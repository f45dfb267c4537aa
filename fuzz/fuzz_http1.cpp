// HTTP/1.1 request parsing as the transport does it: head with the header limit, the
// Request built from it, then the body within a limit, taken a piece at a time through a
// buffer body (chunk framing and trailers included).
#include "transport/http1_connection.hpp"
#include "transport/limits.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(ostrevo::server::kMaxHeaderBytes);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code error;
  std::size_t used = 0;
  while (used < size && !parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), error);
    if (error == http::error::need_more) break;
    if (error) return 0;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_header_done()) return 0;
  ostrevo::server::Request request = ostrevo::server::make_request(parser.get());
  if (request.path.empty()) __builtin_trap();
  for (const auto& [name, value] : request.headers)
    for (const char c : name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();

  constexpr std::size_t kLimit = 4096;
  parser.body_limit(kLimit);
  parser.eager(true);
  std::array<char, 1000> piece;
  std::size_t body = 0;
  auto& target = parser.get().body();
  while (used < size && !parser.is_done()) {
    target.data = piece.data();
    target.size = piece.size();
    target.more = true;
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), error);
    body += piece.size() - target.size;
    used += n;
    if (error == http::error::need_buffer) continue;
    if (error) return 0;
    if (n == 0) break;
  }
  if (body > kLimit) __builtin_trap();
  return 0;
}
