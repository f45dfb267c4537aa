// The HTTP/2 server session against an nghttp2 client session, bytes passed in memory.
#include "server/http2_session.hpp"
#include "server/limits.hpp"
#include "transport_h2_client.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <vector>

namespace ostrevo::server {
namespace {

using test_support::Client;

class Http2SessionTest : public ::testing::Test {
 protected:
  // The client session sends the connection preface itself.
  void SetUp() override { client.exchange(server); }

  std::shared_ptr<Http2Stream> only_ready() {
    auto ready = server.take_ready();
    EXPECT_EQ(ready.size(), 1u);
    return ready.empty() ? nullptr : ready.front();
  }

  Http2Session server;
  Client client;
};

TEST_F(Http2SessionTest, RequestHeadIsCollectedAndAnswered) {
  const auto id = client.request("GET", "/v1/health?x=1", {{"X-Custom", "a"}, {"x-custom", "b"}});
  client.exchange(server);
  const auto stream = only_ready();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->method, "GET");
  EXPECT_EQ(stream->target, "/v1/health?x=1");
  EXPECT_TRUE(stream->remote_closed);
  // Pseudo-headers stay out; nghttp2 hands names over in lower case; repeats are kept.
  const Headers expected = {{"x-custom", "a"}, {"x-custom", "b"}};
  EXPECT_EQ(stream->headers, expected);

  server.submit_response(*stream, Response::json(200, "{\"a\":1}"));
  client.exchange(server);
  const auto& answer = client.streams[id];
  EXPECT_EQ(answer.headers.at(":status"), "200");
  EXPECT_EQ(answer.headers.at("content-type"), "application/json");
  EXPECT_EQ(answer.headers.at("content-length"), "7");
  EXPECT_EQ(answer.body, "{\"a\":1}");
  EXPECT_TRUE(answer.ended);
  EXPECT_FALSE(answer.reset);
}

TEST_F(Http2SessionTest, ResponseFraming) {
  struct Case {
    std::string method;
    unsigned status;
    std::string body;
    std::optional<std::string> content_length;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"HEAD", 200, "hello", "5", ""},
      {"GET", 204, "", std::nullopt, ""},
      {"GET", 401, "", "0", ""},
      {"GET", 200, std::string(100000, 'z'), "100000", std::string(100000, 'z')},
  };
  for (const auto& c : cases) {
    const auto id = client.request(c.method, "/");
    client.exchange(server);
    auto stream = only_ready();
    ASSERT_TRUE(stream);
    Response response{c.status, {{"connection", "keep-alive"}}, c.body};
    server.submit_response(*stream, response);
    client.exchange(server);
    const auto& answer = client.streams[id];
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    EXPECT_EQ(answer.headers.at(":status"), std::to_string(c.status));
    EXPECT_EQ(answer.headers.contains("connection"), false);
    if (c.content_length) {
      EXPECT_EQ(answer.headers.at("content-length"), *c.content_length);
    } else {
      EXPECT_FALSE(answer.headers.contains("content-length"));
    }
    EXPECT_EQ(answer.body, c.received);
    EXPECT_TRUE(answer.ended);
  }
}

TEST_F(Http2SessionTest, UnreadBodyIsLimitedToTheStreamWindow) {
  client.request("PUT", "/upload", {}, std::string(3 * kStreamWindow, 'a'));
  client.exchange(server);
  auto stream = only_ready();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->pending.size(), static_cast<std::size_t>(kStreamWindow));
  client.exchange(server);
  EXPECT_EQ(stream->pending.size(), static_cast<std::size_t>(kStreamWindow));

  // Reading half of it opens the window by that much, no more.
  stream->pending.erase(0, kStreamWindow / 2);
  server.consume(*stream, kStreamWindow / 2);
  client.exchange(server);
  EXPECT_EQ(stream->pending.size(), static_cast<std::size_t>(kStreamWindow));
  EXPECT_FALSE(stream->remote_closed);
}

TEST_F(Http2SessionTest, StalledStreamsDoNotBlockTheConnection) {
  // More unread data in total than the connection window: the connection window reopens at
  // once, so every stream still gets its own window's worth through.
  constexpr int kStreams = kConnectionWindow / kStreamWindow + 4;
  for (int i = 0; i < kStreams; ++i)
    client.request("PUT", "/upload", {}, std::string(2 * kStreamWindow, 'b'));
  client.exchange(server);
  const auto ready = server.take_ready();
  ASSERT_EQ(ready.size(), static_cast<std::size_t>(kStreams));
  for (const auto& stream : ready)
    EXPECT_EQ(stream->pending.size(), static_cast<std::size_t>(kStreamWindow));
  // And a fresh request on the same connection still gets through.
  const auto id = client.request("GET", "/v1/health");
  client.exchange(server);
  auto late = only_ready();
  ASSERT_TRUE(late);
  server.submit_response(*late, Response::bare(200));
  client.exchange(server);
  EXPECT_TRUE(client.streams[id].ended);
}

TEST_F(Http2SessionTest, EarlyAnswerEndsTheUnreadUpload) {
  const auto id = client.request("PUT", "/upload", {}, std::string(4 * kStreamWindow, 'c'));
  client.exchange(server);
  auto stream = only_ready();
  ASSERT_TRUE(stream);
  server.submit_response(*stream, Response::bare(401));
  client.exchange(server);
  const auto& answer = client.streams[id];
  EXPECT_EQ(answer.headers.at(":status"), "401");
  ASSERT_TRUE(answer.reset);
  EXPECT_EQ(*answer.reset, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(stream->closed);
}

TEST_F(Http2SessionTest, OversizedHeaderResetsOnlyItsStream) {
  const auto big = client.request("GET", "/", {{"x-big", std::string(kMaxHeaderBytes, 'h')}});
  client.exchange(server);
  for (const auto& stream : server.take_ready()) EXPECT_TRUE(stream->closed);
  EXPECT_TRUE(client.streams[big].reset);

  const auto id = client.request("GET", "/");
  client.exchange(server);
  auto stream = only_ready();
  ASSERT_TRUE(stream);
  server.submit_response(*stream, Response::bare(200));
  client.exchange(server);
  EXPECT_TRUE(client.streams[id].ended);
}

TEST_F(Http2SessionTest, StreamsResetBeforeDispatchAreNotStarted) {
  for (int i = 0; i < 50; ++i) {
    const auto id = client.request("GET", "/v1/health");
    nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  client.exchange(server);
  EXPECT_TRUE(server.take_ready().empty());
  EXPECT_FALSE(server.has_open_streams());
}

TEST_F(Http2SessionTest, ClientResetWakesTheBodyReader) {
  const auto id = client.request("PUT", "/upload", {}, std::string(10, 'd'));
  client.exchange(server);
  auto stream = only_ready();
  ASSERT_TRUE(stream);
  int changes = 0;
  stream->on_change = [&] { ++changes; };
  nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  client.exchange(server);
  EXPECT_TRUE(stream->closed);
  EXPECT_GE(changes, 1);
  // Answering a stream that is gone is harmless.
  server.submit_response(*stream, Response::bare(200));
  client.exchange(server);
  EXPECT_FALSE(client.streams[id].headers.contains(":status"));
}

TEST(SplitTarget, Forms) {
  struct Case {
    std::string target, path, query;
  };
  const std::vector<Case> cases = {
      {"/v1/health", "/v1/health", ""},
      {"/v1/items/a%2Fb?x=1&y", "/v1/items/a%2Fb", "x=1&y"},
      {"/p?", "/p", ""},
      {"", "/", ""},
      {"?q", "/", "q"},
      {"https://host:1/v1/health?z", "/v1/health", "z"},
      {"https://host", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    split_target(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace ostrevo::server
