// The transport over real TLS on loopback, with a test handler in place of the route table.
#include "server/tls_identity.hpp"
#include "server/transport.hpp"
#include "transport_h2_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <filesystem>
#include <thread>

namespace ostrevo::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::Client;

// GET /ok answers "ok"; /abort fails the request; /echo?<limit> reads the body within the
// limit and answers it, or the body error with 413 (too large) or 400.
asio::awaitable<Response> test_handler(Request& request) {
  if (request.path == "/abort") throw RequestAborted("clock before epoch");
  if (request.path == "/echo") {
    std::size_t limit = 1 << 30;
    std::from_chars(request.query.data(), request.query.data() + request.query.size(), limit);
    const auto body = co_await request.read_body(limit);
    if (!body)
      co_return Response::text(body.error() == BodyError::too_large ? 413 : 400,
                               std::string(to_string(body.error())));
    co_return Response{200, {}, **body};
  }
  co_return Response::text(200, "ok");
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrevo-transport-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(ensure_identity(dir_));
    auto tls = load_tls_context(dir_ / kCertificateFile, dir_ / kKeyFile);
    ASSERT_TRUE(tls) << tls.error();
    tcp::acceptor acceptor(server_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(server_,
                   accept_loop(std::move(acceptor),
                               std::make_shared<asio::ssl::context>(std::move(*tls)), test_handler),
                   asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { server_.run(); });
  }

  void TearDown() override {
    server_.stop();
    for (auto& thread : threads_) thread.join();
    std::filesystem::remove_all(dir_);
  }

  using Stream = asio::ssl::stream<tcp::socket>;

  std::unique_ptr<Stream> connect(std::string_view alpn = {}) {
    auto stream = std::make_unique<Stream>(client_, client_tls_);
    stream->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    if (!alpn.empty()) {
      std::string wire(1, static_cast<char>(alpn.size()));
      wire += alpn;
      SSL_set_alpn_protos(stream->native_handle(),
                          reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    stream->handshake(asio::ssl::stream_base::client);
    return stream;
  }

  // Everything the server sends until it closes the connection.
  static std::string read_all(Stream& stream) {
    std::string data;
    boost::system::error_code error;
    asio::read(stream, asio::dynamic_buffer(data), error);
    return data;
  }

  // Runs an HTTP/2 exchange on `stream` until `done` holds.
  static void h2_until(Stream& stream, Client& client, const std::function<bool()>& done) {
    std::array<char, 65536> buffer;
    while (!done()) {
      const std::string out = client.output();
      if (!out.empty()) asio::write(stream, asio::buffer(out));
      if (done()) break;
      const std::size_t n = stream.read_some(asio::buffer(buffer));
      ASSERT_TRUE(client.input({buffer.data(), n}));
    }
  }

  std::filesystem::path dir_;
  asio::io_context server_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  asio::io_context client_;
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
};

TEST_F(TransportTest, Http1AbortedRequestClosesTheConnectionWithoutAnswer) {
  auto stream = connect();
  ::testing::internal::CaptureStderr();
  asio::write(*stream, asio::buffer(std::string_view("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(read_all(*stream), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("clock before epoch"), std::string::npos);
  // The service goes on.
  auto next = connect();
  asio::write(
      *next,
      asio::buffer(std::string_view("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_TRUE(read_all(*next).ends_with("\r\n\r\nok"));
}

TEST_F(TransportTest, Http1BodyLimits) {
  struct Case {
    std::string request;
    std::string expected_start;
    std::string expected_end;
  };
  const std::vector<Case> cases = {
      {"POST /echo?5 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200", "hello"},
      {"POST /echo?4 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413",
       "length limit exceeded"},
      {"POST /echo?4 HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 413", "length limit exceeded"},
      {"POST /echo?5 HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200", "abcde"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto stream = connect();
    asio::write(*stream, asio::buffer(c.request));
    stream->next_layer().shutdown(tcp::socket::shutdown_send);
    const std::string answer = read_all(*stream);
    EXPECT_TRUE(answer.starts_with(c.expected_start)) << c.request << "\n" << answer;
    EXPECT_TRUE(answer.ends_with(c.expected_end)) << c.request << "\n" << answer;
  }
}

TEST_F(TransportTest, Http1UnreadBodyIsDrainedOrTheConnectionClosed) {
  auto stream = connect();
  // A small unread body is skipped and the next request on the connection is served.
  asio::write(*stream,
              asio::buffer(std::string_view("POST /ok HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                                            "GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n")));
  const std::string both = read_all(*stream);
  EXPECT_EQ(std::count(both.begin(), both.end(), 'k'), 2) << both;

  auto big = connect();
  const std::string head = "POST /ok HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n";
  asio::write(*big, asio::buffer(head));
  std::string answer;
  boost::system::error_code error;
  asio::read_until(*big, asio::dynamic_buffer(answer), "\r\n\r\n", error);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

TEST_F(TransportTest, Http2AbortResetsOnlyThatStream) {
  auto stream = connect("h2");
  Client client;
  ::testing::internal::CaptureStderr();
  const auto aborted = client.request("GET", "/abort");
  const auto fine = client.request("GET", "/ok");
  h2_until(*stream, client,
           [&] { return client.streams[aborted].reset.has_value() && client.streams[fine].ended; });
  EXPECT_EQ(*client.streams[aborted].reset, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.streams[fine].body, "ok");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("clock before epoch"), std::string::npos);
}

TEST_F(TransportTest, Http2BodiesAcrossManyWindows) {
  auto stream = connect("h2");
  Client client;
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 1000);
  const auto whole = client.request("POST", "/echo", {}, body);
  const auto over = client.request("POST", "/echo?1000", {}, std::string(5000, 'x'));
  h2_until(*stream, client,
           [&] { return client.streams[whole].ended && client.streams[over].ended; });
  EXPECT_EQ(client.streams[whole].headers[":status"], "200");
  EXPECT_TRUE(client.streams[whole].body == body);
  EXPECT_EQ(client.streams[over].headers[":status"], "413");
}

TEST_F(TransportTest, PriorKnowledgeHttp2WithoutAlpn) {
  auto stream = connect();
  Client client;
  const auto id = client.request("GET", "/ok");
  h2_until(*stream, client, [&] { return client.streams[id].ended; });
  EXPECT_EQ(client.streams[id].body, "ok");
}

}  // namespace
}  // namespace ostrevo::server
