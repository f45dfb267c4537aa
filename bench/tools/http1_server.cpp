#include "server_session.hpp"

#include "http1_feed.hpp"

#include "api/auth.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace ostrevo::bench {
namespace {

namespace http = boost::beast::http;

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string answer_text(const server::Response& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(response.status))) +
                    "\r\ncontent-length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace

std::expected<void, std::string> serve_http1(TlsSocket& socket, const Handler& handler) {
  // One body buffer for the whole process, never zero-filled: the bytes are read into it.
  static const auto body_buffer = std::make_unique_for_overwrite<char[]>(api::kSignedBodyLimit);
  std::string pending;
  while (true) {
    http::request_parser<http::empty_body> parser;
    parser.eager(false);  // stop after the head: the body is read straight into its buffer
    parser.body_limit(boost::none);  // the length is checked below, against the signed limit
    const auto complete = feed_parser(socket, pending, parser,
                                      [](const auto& parsed) { return parsed.is_header_done(); });
    if (!complete) return std::unexpected(complete.error());
    if (!*complete) return {};  // the client is done

    const auto& head = parser.get();
    server::Request request;
    request.method = std::string(head.method_string());
    const std::string_view target = head.target();
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request.query = std::string(target.substr(question + 1));
    for (const auto& field : head)
      request.headers.emplace_back(lowercase(field.name_string()), std::string(field.value()));

    const std::uint64_t length = parser.content_length().value_or(0);
    if (parser.chunked() || length > api::kSignedBodyLimit) {
      if (auto written = socket.write_all(answer_text(server::Response::bare(400))); !written)
        return written;
      return {};
    }
    std::size_t have = std::min<std::size_t>(pending.size(), length);
    std::memcpy(body_buffer.get(), pending.data(), have);
    pending.erase(0, have);
    while (have < length) {
      const auto got = socket.read_some(body_buffer.get() + have, length - have);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected("connection closed inside a body");
      have += *got;
    }
    const bool keep_alive = head.keep_alive();
    const auto response = handler(request, std::string_view(body_buffer.get(), length));
    if (auto written = socket.write_all(answer_text(response)); !written) return written;
    if (!keep_alive) return {};
  }
}

}  // namespace ostrevo::bench
