// Reading one HTTP/1.1 message head (or whole message) through a Beast parser, for the client
// and the reference server.
#pragma once

#include "tls.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <expected>
#include <string>

namespace ostrevo::bench {

inline constexpr std::size_t kHttp1ReadSize = 256 * 1024;

// Feeds `parser` from `pending` (bytes received and not parsed yet), then from the socket,
// until `done(parser)`; what the parser did not take stays in `pending`. False when the peer
// closed the connection first.
template <class Parser, class Done>
std::expected<bool, std::string> feed_parser(TlsSocket& socket, std::string& pending,
                                             Parser& parser, Done done) {
  std::array<char, kHttp1ReadSize> chunk;
  while (!done(parser)) {
    if (!pending.empty()) {
      boost::system::error_code error;
      const auto used = parser.put(boost::asio::buffer(pending), error);
      pending.erase(0, used);
      if (error && error != boost::beast::http::error::need_more)
        return std::unexpected("malformed HTTP/1.1 message: " + error.message());
      if (done(parser) || (!error && used > 0)) continue;
    }
    const auto got = socket.read_some(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return false;
    pending.append(chunk.data(), *got);
  }
  return true;
}

}  // namespace ostrevo::bench
