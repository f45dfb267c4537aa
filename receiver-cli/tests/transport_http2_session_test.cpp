// The HTTP/2 server session against an nghttp2 client session, bytes passed in memory.
#include "server/http2_session.hpp"
#include "server/limits.hpp"
#include "transport_h2_client.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrevo::server {
namespace {

using test_support::Client;

constexpr std::size_t kWindow = kStreamWindow;

// Bytes that vary along the body, so a lost, repeated or reordered piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// What a body reader finds each time the session wakes it.
struct Wake {
  std::size_t body = 0;
  bool complete = false;
  bool too_large = false;
  bool closed = false;
};

std::shared_ptr<std::vector<Wake>> watch(Http2Stream& stream) {
  auto wakes = std::make_shared<std::vector<Wake>>();
  stream.on_change = [wakes, &stream] {
    wakes->push_back({stream.body.size(), stream.remote_closed, stream.too_large, stream.closed});
  };
  return wakes;
}

class Http2SessionTest : public ::testing::Test {
 protected:
  // The client session sends the connection preface itself.
  void SetUp() override { client.exchange(server); }

  std::shared_ptr<Http2Stream> only_ready() {
    auto ready = server.take_ready();
    EXPECT_EQ(ready.size(), 1u);
    return ready.empty() ? nullptr : ready.front();
  }

  // A PUT whose body the client sends later with send_body(), so it can pause mid-body.
  std::int32_t open_upload() {
    std::array<std::pair<std::string, std::string>, 4> fields{{{":method", "PUT"},
                                                               {":path", "/upload"},
                                                               {":scheme", "https"},
                                                               {":authority", "localhost"}}};
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    return nghttp2_submit_headers(client.session, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(),
                                  nva.size(), nullptr);
  }

  // Queues the next piece of an open_upload() body; `last` ends the stream after it.
  void send_body(std::int32_t id, std::string bytes, bool last) {
    client.uploads[id] = std::move(bytes);
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                void* user) -> ssize_t {
      std::string& rest = Client::self(user).uploads[stream_id];
      const std::size_t n = std::min(length, rest.size());
      std::memcpy(buffer, rest.data(), n);
      rest.erase(0, n);
      if (rest.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    ASSERT_EQ(
        nghttp2_submit_data(client.session, last ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id,
                            &provider),
        0);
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

TEST_F(Http2SessionTest, CollectTakesTheWholeBodyUpToTheLimit) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t limit;
    bool too_large;
    bool answer_resets;  // the answer goes out before the client finished sending
  };
  const std::vector<Case> cases = {
      {"complete before collecting", 1000, 4000, false, false},
      {"three windows", 3 * kWindow, 4 * kWindow, false, false},
      {"exactly the limit", 2 * kWindow + 5, 2 * kWindow + 5, false, false},
      {"one byte over, sent in full", 2 * kWindow + 1, 2 * kWindow, true, false},
      {"far over, client stalls", 8 * kWindow, 2 * kWindow, true, true},
      {"pending already over", 2 * kWindow, 1000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.size);
    const auto id = client.request("PUT", "/upload", {}, body);
    client.exchange(server);
    auto stream = only_ready();
    ASSERT_TRUE(stream);
    const auto wakes = watch(*stream);
    server.collect(*stream, c.limit);
    // A reader that finds the outcome right after collect() does not wait to be woken.
    const bool waits = !stream->remote_closed && !stream->too_large;
    client.exchange(server);

    EXPECT_EQ(stream->too_large, c.too_large);
    if (waits) {
      EXPECT_FALSE(wakes->empty());
    }
    const std::size_t sent = c.size - client.uploads[id].size();
    if (c.too_large) {
      for (const auto& wake : *wakes) EXPECT_TRUE(wake.too_large);
      EXPECT_LE(stream->body.size(), c.limit);
      // Nothing past the limit is taken, so the client gets at most one window beyond it.
      EXPECT_LE(sent, c.limit + kWindow);
    } else {
      for (const auto& wake : *wakes) {
        EXPECT_TRUE(wake.complete);
        EXPECT_EQ(wake.body, c.size);
      }
      EXPECT_TRUE(stream->remote_closed);
      EXPECT_EQ(stream->body.size(), c.size);
      EXPECT_TRUE(stream->body == body) << "the collected bytes differ from those sent";
      EXPECT_TRUE(stream->pending.empty());
    }
    stream->on_change = nullptr;

    const unsigned status = c.too_large ? 413 : 200;
    server.submit_response(*stream, Response::bare(status));
    client.exchange(server);
    const auto& answer = client.streams[id];
    EXPECT_EQ(answer.headers.contains(":status") ? answer.headers.at(":status") : "",
              std::to_string(status));
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.reset.has_value(), c.answer_resets);
    if (answer.reset) {
      EXPECT_EQ(*answer.reset, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    }
    EXPECT_TRUE(stream->closed);
  }
}

TEST_F(Http2SessionTest, CollectingReaderWakesOnlyOnceTheBodyIsSettled) {
  enum class End { last_piece, trailers, reset, reset_in_same_read_as_data };
  struct Case {
    std::string name;
    End end;
  };
  const std::vector<Case> cases = {
      {"last piece", End::last_piece},
      {"trailers after the last piece", End::trailers},
      {"client reset", End::reset},
      {"client reset in the same read as data", End::reset_in_same_read_as_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(2 * kWindow);
    const std::size_t first = kWindow + kWindow / 2;
    const auto id = open_upload();
    client.exchange(server);
    auto stream = only_ready();
    ASSERT_TRUE(stream);
    const auto wakes = watch(*stream);
    server.collect(*stream, 4 * kWindow);
    send_body(id, body.substr(0, first), false);
    client.exchange(server);
    // More than a window arrived with nothing consumed by hand, and the reader slept on.
    EXPECT_EQ(stream->body.size(), first);
    EXPECT_TRUE(wakes->empty());

    switch (c.end) {
      case End::last_piece:
        send_body(id, body.substr(first), true);
        client.exchange(server);
        break;
      case End::trailers: {
        send_body(id, body.substr(first), false);
        client.exchange(server);
        EXPECT_EQ(stream->body.size(), body.size());
        EXPECT_TRUE(wakes->empty());
        std::string name = "x-digest", value = "abc";
        const nghttp2_nv trailer{reinterpret_cast<std::uint8_t*>(name.data()),
                                 reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE};
        ASSERT_EQ(nghttp2_submit_headers(client.session, NGHTTP2_FLAG_END_STREAM, id, nullptr,
                                         &trailer, 1, nullptr),
                  0);
        client.exchange(server);
        break;
      }
      case End::reset:
        nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        client.exchange(server);
        break;
      case End::reset_in_same_read_as_data: {
        send_body(id, body.substr(first), false);
        std::string bytes = client.output();
        nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        bytes += client.output();
        ASSERT_TRUE(
            server.receive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
        client.exchange(server);
        // The data ahead of the reset was still taken before the stream went.
        EXPECT_GT(stream->body.size(), first);
        break;
      }
    }

    ASSERT_FALSE(wakes->empty());
    if (c.end == End::last_piece || c.end == End::trailers) {
      for (const auto& wake : *wakes) {
        EXPECT_TRUE(wake.complete);
        EXPECT_EQ(wake.body, body.size());
      }
      EXPECT_TRUE(stream->body == body) << "the collected bytes differ from those sent";
      server.submit_response(*stream, Response::bare(200));
      client.exchange(server);
      EXPECT_TRUE(client.streams[id].ended);
    } else {
      // Gone before the body ended and not over the limit: the reader reports failure.
      for (const auto& wake : *wakes) {
        EXPECT_TRUE(wake.closed);
        EXPECT_FALSE(wake.complete);
        EXPECT_FALSE(wake.too_large);
      }
      EXPECT_FALSE(server.has_open_streams());
    }
    stream->on_change = nullptr;
  }
}

TEST_F(Http2SessionTest, CollectingOneStreamLeavesAnotherBoundedByItsWindow) {
  const std::string body = pattern(3 * kWindow);
  const auto collected_id = client.request("PUT", "/a", {}, body);
  const auto stalled_id = client.request("PUT", "/b", {}, body);
  client.exchange(server);
  const auto ready = server.take_ready();
  ASSERT_EQ(ready.size(), 2u);
  const auto& collected = ready[0];
  const auto& stalled = ready[1];
  ASSERT_EQ(collected->id, collected_id);
  ASSERT_EQ(stalled->id, stalled_id);

  server.collect(*collected, 4 * kWindow);
  client.exchange(server);
  EXPECT_TRUE(collected->remote_closed);
  EXPECT_TRUE(collected->body == body) << "the collected bytes differ from those sent";
  // The stream nobody reads got its first window and not a byte more.
  EXPECT_EQ(stalled->pending.size(), kWindow);
  EXPECT_EQ(client.uploads[stalled_id].size(), body.size() - kWindow);
  EXPECT_FALSE(stalled->remote_closed);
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
