#include "client_session.hpp"
#include "http1_feed.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace ostrevo::bench {
namespace {

namespace http = boost::beast::http;

class Http1Client final : public ClientSession {
 public:
  Http1Client(TlsSocket socket, std::string authority)
      : socket_(std::move(socket)), authority_(std::move(authority)) {}

  std::expected<std::vector<Answer>, std::string> exchange(std::span<const Request> requests,
                                                           std::size_t) override {
    std::vector<Answer> answers;
    answers.reserve(requests.size());
    for (const Request& request : requests) {
      if (auto sent = send(request); !sent) return std::unexpected(sent.error());
      auto answer = receive();
      if (!answer) return std::unexpected(answer.error());
      answers.push_back(std::move(*answer));
    }
    return answers;
  }

 private:
  std::expected<void, std::string> send(const Request& request) {
    std::string head = request.method + " " + request.path + " HTTP/1.1\r\nhost: " + authority_ +
                       "\r\ncontent-length: " + std::to_string(request.body.size()) + "\r\n";
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (auto written = socket_.write_all(head); !written) return written;
    return socket_.write_all(request.body);
  }

  std::expected<Answer, std::string> receive() {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    const auto complete =
        feed_parser(socket_, pending_, parser, [](const auto& parsed) { return parsed.is_done(); });
    if (!complete) return std::unexpected(complete.error());
    if (!*complete) return std::unexpected("connection closed before the answer");
    auto message = parser.release();
    return Answer{message.result_int(), std::move(message.body())};
  }

  TlsSocket socket_;
  std::string authority_;
  std::string pending_;  // received bytes the parser has not taken yet
};

}  // namespace

std::expected<std::unique_ptr<ClientSession>, std::string> open_http1(TlsSocket socket,
                                                                      std::string authority) {
  return std::make_unique<Http1Client>(std::move(socket), std::move(authority));
}

std::expected<std::unique_ptr<ClientSession>, std::string> connect_session(const std::string& host,
                                                                           std::uint16_t port,
                                                                           bool http2) {
  const std::string_view alpn = http2 ? "h2" : "http/1.1";
  auto context = client_context(alpn);
  if (!context) return std::unexpected(context.error());
  auto socket = connect_tls(context->get(), host, port);
  if (!socket) return std::unexpected(socket.error());
  if (socket->alpn() != alpn)
    return std::unexpected("the server chose \"" + std::string(socket->alpn()) + "\", not " +
                           std::string(alpn));
  std::string authority = host + ":" + std::to_string(port);
  return http2 ? open_http2(std::move(*socket), std::move(authority))
               : open_http1(std::move(*socket), std::move(authority));
}

}  // namespace ostrevo::bench
