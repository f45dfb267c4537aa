// The transport over real TLS on loopback, with a test handler in place of the route table.
#include "app/tls_identity.hpp"
#include "runtime/blocking.hpp"
#include "transport/limits.hpp"
#include "transport/transport.hpp"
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

#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrevo::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::Client;

// Bodies that /hold read and keeps, as a handler still working on them would.
std::mutex held_mutex;
std::vector<Body> held_bodies;

// GET /ok answers "ok"; /abort fails the request; /echo?<limit> reads the body within the
// limit and answers it (500 unless its digest came with it), or the body error with 413 (too
// large) or 400; /hold reads the body and keeps it until the test lets go.
asio::awaitable<Response> test_handler(Request& request) {
  if (request.path == "/abort") throw RequestAborted("clock before epoch");
  if (request.path == "/hold") {
    const auto body = co_await request.read_body(1 << 30);
    if (!body) co_return Response::bare(400);
    const std::lock_guard lock(held_mutex);
    held_bodies.push_back(*body);
    co_return Response::text(200, "held");
  }
  if (request.path == "/echo") {
    std::size_t limit = 1 << 30;
    std::from_chars(request.query.data(), request.query.data() + request.query.size(), limit);
    const auto body = co_await request.read_body(limit);
    if (!body)
      co_return Response::text(body.error() == BodyError::too_large ? 413 : 400,
                               std::string(to_string(body.error())));
    // The transport hashes every body as it arrives: a missing or wrong digest fails the echo.
    if (request.body_sha256 != core::sha256(**body))
      co_return Response::text(500, "the body's digest is missing or differs");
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
    tcp::acceptor acceptor(server_.main_loop(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(server_.main_loop(),
                   accept_loop(
                       std::move(acceptor), std::make_shared<asio::ssl::context>(std::move(*tls)),
                       [this](Request& request) { return handle(request); }, server_,
                       SharedLimits{.bodies = budget_}),
                   asio::detached);
    main_thread_ = std::thread([this] { server_.run(); });
  }

  void TearDown() override {
    server_.stop();
    main_thread_.join();
    std::filesystem::remove_all(dir_);
  }

  // test_handler, and GET /wait, whose blocking job waits until the test lets it go (at most
  // 10 s, so that a failing test still ends) and then answers "held".
  asio::awaitable<Response> handle(Request& request) {
    if (request.path != "/wait") co_return co_await test_handler(request);
    auto job = [released = released_] {
      return released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    const bool let_go = co_await run_blocking(server_.blocking_executor(), std::move(job));
    co_return Response::text(200, let_go ? "held" : "never let go");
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

  std::shared_ptr<BodyBudget> budget_ = BodyBudget::process();
  std::filesystem::path dir_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  // Two loops, so that connections are handed from the accepting loop to another.
  Runtime server_{2, 2};
  std::thread main_thread_;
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

TEST_F(TransportTest, Http2StreamsFlowWhileAHandlerAwaitsABlockingJob) {
  auto stream = connect("h2");
  Client client;
  const auto held = client.request("GET", "/wait");
  const auto fine = client.request("GET", "/ok");
  h2_until(*stream, client, [&] { return client.streams[fine].ended; });
  EXPECT_EQ(client.streams[fine].body, "ok");
  EXPECT_FALSE(client.streams[held].ended);

  release_.set_value();
  h2_until(*stream, client, [&] { return client.streams[held].ended; });
  EXPECT_EQ(client.streams[held].body, "held");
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

// A TLS client on a blocking socket of its own, driven through OpenSSL directly, so that it can
// send what Asio's stream does not: key updates on demand.
class RawTlsClient {
 public:
  explicit RawTlsClient(unsigned short port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    if (SSL_connect(ssl_.get()) != 1) throw std::runtime_error("handshake failed");
  }

  // Asks the server for new keys on both sides; false once the connection is gone.
  bool update_keys() {
    return SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) == 1 &&
           SSL_do_handshake(ssl_.get()) == 1;
  }

  // GET /ok on the open connection: whether "ok" came back.
  bool get_ok() {
    const std::string_view request = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string answer;
    std::array<char, 4096> buffer;
    while (!answer.ends_with("\r\n\r\nok")) {
      const int n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) return false;
      answer.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_client_method()),
                                                             SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

TEST_F(TransportTest, KeyUpdateFloodEndsThatConnectionAndOthersAreServed) {
  // The flooding client learns of the close from a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // A phone that renews its keys now and then between requests keeps its connection.
  RawTlsClient phone(port_);
  for (std::size_t i = 0; i < kMaxKeyUpdatesPerWindow; ++i) {
    ASSERT_TRUE(phone.update_keys()) << i;
    ASSERT_TRUE(phone.get_ok()) << i;
  }

  // Another client's requests, on a connection of its own, from before the flood to after it.
  std::atomic<bool> flooding = true;
  std::atomic<int> answered = 0;
  std::atomic<bool> failed = false;
  std::thread other([&] {
    auto stream = connect();
    boost::system::error_code error;
    while (!error && (flooding || answered < 3)) {
      asio::write(*stream, asio::buffer(std::string_view("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")),
                  error);
      std::string answer;
      if (!error) asio::read_until(*stream, asio::dynamic_buffer(answer), "\r\n\r\nok", error);
      if (!error) ++answered;
    }
    failed = static_cast<bool>(error);
  });
  for (int i = 0; i < 10000 && answered == 0 && !failed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawTlsClient flood(port_);
  constexpr int kFlood = 200000;
  int sent = 0;
  while (sent < kFlood && flood.update_keys()) ++sent;
  flooding = false;
  other.join();
  EXPECT_FALSE(failed);
  // Without the limit the server keeps answering every one of them.
  EXPECT_LT(sent, kFlood);
  EXPECT_GE(answered, 3);
  EXPECT_TRUE(phone.get_ok());
}

TEST_F(TransportTest, ConnectionsThatDoNotOpenWithAClientHelloWithinTheLimitAreClosedAtOnce) {
  struct Case {
    std::string name;
    std::string opening;
  };
  const std::vector<Case> cases = {
      // A 125 KiB ClientHello: the record and handshake headers, and the start of the message.
      {"oversized ClientHello",
       std::string("\x16\x03\x01\x40\x00\x01\x01\xf4\x00", 9) + std::string(1000, '\x03')},
      {"plain HTTP", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    tcp::socket socket(client_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(socket, asio::buffer(c.opening));
    // Closed long before the handshake's limit would have closed it.
    pollfd watched{socket.native_handle(), POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout / 2);
    ASSERT_EQ(::poll(&watched, 1, static_cast<int>(wait.count())), 1) << c.name;
    std::array<char, 16> buffer;
    boost::system::error_code error;
    EXPECT_EQ(socket.read_some(asio::buffer(buffer), error), 0u) << c.name;
    EXPECT_TRUE(error) << c.name;
  }
  // A real client's ClientHello passes.
  auto stream = connect();
  asio::write(
      *stream,
      asio::buffer(std::string_view("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_TRUE(read_all(*stream).ends_with("\r\n\r\nok"));
}

// Room for 1 MiB of bodies in the whole process.
class SmallBudgetTransportTest : public TransportTest {
 protected:
  SmallBudgetTransportTest() { budget_ = std::make_shared<BodyBudget>(1 << 20, 64 << 20); }
  void TearDown() override {
    {
      const std::lock_guard lock(held_mutex);
      held_bodies.clear();
    }
    TransportTest::TearDown();
  }

  // Two bodies kept by their handlers: the first fills the budget, the second is the one body
  // allowed past it. Whatever comes next has to wait.
  void fill_the_budget() {
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{512} << 10}) {
      auto stream = connect();
      asio::write(*stream,
                  asio::buffer("POST /hold HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                               "\r\nConnection: close\r\n\r\n" + std::string(size, 'h')));
      ASSERT_TRUE(read_all(*stream).ends_with("held"));
    }
  }

  // A bounded wait for the server's reader to find no room.
  void wait_until_a_body_waits() {
    for (int i = 0; i < 2000 && budget_->waiting() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(budget_->waiting(), 1u);
  }

  // The handlers let go, on this thread: the waiting reader resumes on its own.
  void let_go() {
    const std::lock_guard lock(held_mutex);
    held_bodies.clear();
  }
};

std::string varied(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
  return bytes;
}

TEST_F(SmallBudgetTransportTest, Http1BodyWaitsUnreadUntilRoomFrees) {
  fill_the_budget();
  const std::string body = varied(3 << 20);
  auto stream = connect();
  // The client writes from a thread of its own: the server stops reading, and the socket
  // buffers fill.
  std::thread writer([&] {
    boost::system::error_code ignored;
    asio::write(*stream,
                asio::buffer("POST /echo HTTP/1.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body),
                ignored);
  });
  wait_until_a_body_waits();
  EXPECT_LT(budget_->held(), (1 << 20) + (512 << 10) + kMaxHeaderBytes + 32 * 1024);
  let_go();
  writer.join();
  const std::string answer = read_all(*stream);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << "the echoed body differs";
}

TEST_F(SmallBudgetTransportTest, Http2BodyWaitsWithItsWindowShutUntilRoomFrees) {
  fill_the_budget();
  const std::string body = varied(3 << 20);
  auto stream = connect("h2");
  Client client;
  const auto id = client.request("POST", "/echo", {}, body);
  asio::write(*stream, asio::buffer(client.output()));
  wait_until_a_body_waits();
  let_go();
  h2_until(*stream, client, [&] { return client.streams[id].ended; });
  EXPECT_EQ(client.streams[id].headers[":status"], "200");
  EXPECT_TRUE(client.streams[id].body == body) << "the echoed body differs";
}

}  // namespace
}  // namespace ostrevo::server
