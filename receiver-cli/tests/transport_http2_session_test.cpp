// The HTTP/2 server session against an nghttp2 client session, bytes passed in memory.
#include "http/headers.hpp"
#include "transport/http2_session.hpp"
#include "transport/limits.hpp"
#include "transport_h2_client.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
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
  const std::string junk(8000, 'j');
  const auto id = client.request(
      "GET", "/v1/health?x=1",
      {{"X-Nonce", "a"}, {"x-custom", junk}, {"x-nonce", "b"}, {"content-type", "c"}});
  client.exchange(server);
  const auto stream = only_ready();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->method, "GET");
  EXPECT_EQ(stream->target, "/v1/health?x=1");
  EXPECT_TRUE(stream->remote_closed);
  // Pseudo-headers stay out; nghttp2 hands names over in lower case; of a repeated field only
  // the first value, the one every reader takes, is kept. Fields no route reads count toward the
  // head's size but are neither kept nor held in the budget.
  const Headers expected = {{"x-nonce", "a"}, {"content-type", "c"}};
  EXPECT_EQ(stream->headers, expected);
  EXPECT_GT(stream->head_size, junk.size());
  EXPECT_LT(stream->head.held(), 1000u);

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

TEST_F(Http2SessionTest, UnreadBodyIsLimitedToTheInitialWindow) {
  const std::string body = pattern(3 * kStreamWindow);
  client.request("PUT", "/upload", {}, body);
  client.exchange(server);
  auto stream = only_ready();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->body.size(), static_cast<std::size_t>(kStreamInitialWindow));
  client.exchange(server);
  EXPECT_EQ(stream->body.size(), static_cast<std::size_t>(kStreamInitialWindow));
  EXPECT_FALSE(stream->remote_closed);

  // Collecting opens the window, and the rest arrives after what was waiting.
  server.collect(*stream, body.size());
  client.exchange(server);
  EXPECT_TRUE(stream->remote_closed);
  EXPECT_TRUE(stream->body.view() == body) << "the collected bytes differ from those sent";
}

TEST_F(Http2SessionTest, StalledStreamsDoNotBlockTheConnection) {
  // Every stream the client may open sends more than its window and nobody reads any: each
  // gets its window's worth through, and the connection still carries a fresh request.
  constexpr int kStreams = kMaxConcurrentStreams - 1;
  for (int i = 0; i < kStreams; ++i)
    client.request("PUT", "/upload", {}, std::string(2 * kStreamInitialWindow, 'b'));
  client.exchange(server);
  const auto ready = server.take_ready();
  ASSERT_EQ(ready.size(), static_cast<std::size_t>(kStreams));
  for (const auto& stream : ready)
    EXPECT_EQ(stream->body.size(), static_cast<std::size_t>(kStreamInitialWindow));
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
      EXPECT_TRUE(stream->body.view() == body) << "the collected bytes differ from those sent";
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
      EXPECT_TRUE(stream->body.view() == body) << "the collected bytes differ from those sent";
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

// Two uploads sent at once, with their streams in the order they were opened.
struct Upload {
  std::int32_t id = 0;
  std::shared_ptr<Http2Stream> stream;
};

std::vector<Upload> two_uploads(Client& client, Http2Session& server, const std::string& first,
                                const std::string& second) {
  std::vector<Upload> uploads{{client.request("PUT", "/a", {}, first), nullptr},
                              {client.request("PUT", "/b", {}, second), nullptr}};
  client.exchange(server);
  const auto ready = server.take_ready();
  EXPECT_EQ(ready.size(), 2u);
  for (std::size_t i = 0; i < std::min(ready.size(), uploads.size()); ++i) {
    EXPECT_EQ(ready[i]->id, uploads[i].id);
    uploads[i].stream = ready[i];
  }
  return uploads;
}

TEST_F(Http2SessionTest, CollectingOneStreamLeavesAnotherBoundedByItsWindow) {
  const std::string body = pattern(3 * kWindow);
  const auto uploads = two_uploads(client, server, body, body);
  const auto& collected = uploads[0].stream;
  const auto& stalled = uploads[1].stream;
  const auto stalled_id = uploads[1].id;
  ASSERT_TRUE(collected && stalled);

  server.collect(*collected, 4 * kWindow);
  client.exchange(server);
  EXPECT_TRUE(collected->remote_closed);
  EXPECT_TRUE(collected->body.view() == body) << "the collected bytes differ from those sent";
  // The stream nobody reads got its first window and not a byte more.
  EXPECT_EQ(stalled->body.size(), static_cast<std::size_t>(kStreamInitialWindow));
  EXPECT_EQ(client.uploads[stalled_id].size(), body.size() - kStreamInitialWindow);
  EXPECT_FALSE(stalled->remote_closed);
}

TEST(Http2SessionBudget, CollectingWaitsForRoomWithTheWindowShut) {
  // Room for what the two streams' first windows let in, in the whole process: the first body
  // past it completes, the second waits with its window shut until the first is let go, then
  // arrives whole.
  const auto budget = std::make_shared<BodyBudget>(2 * kStreamInitialWindow, 64 * kWindow);
  const auto account = budget->account();
  int woken = 0;
  account->set_wake([&] { ++woken; });
  Http2Session server(account);
  Client client;
  client.exchange(server);
  const std::string first_body = pattern(3 * kWindow);
  const std::string second_body = pattern(3 * kWindow + 7);
  const auto uploads = two_uploads(client, server, first_body, second_body);
  const auto& [first_id, first] = uploads[0];
  const auto& [second_id, second] = uploads[1];
  ASSERT_TRUE(first && second);

  server.collect(*first, 4 * kWindow);
  server.collect(*second, 4 * kWindow);
  EXPECT_FALSE(first->waiting_for_room);
  EXPECT_TRUE(second->waiting_for_room);
  client.exchange(server);
  ASSERT_TRUE(first->remote_closed);
  EXPECT_TRUE(first->body.view() == first_body) << "the collected bytes differ from those sent";
  // The second got its initial window and no more: the client may send nothing further.
  EXPECT_EQ(second->body.size(), static_cast<std::size_t>(kStreamInitialWindow));
  EXPECT_EQ(nghttp2_session_get_stream_remote_window_size(client.session, second_id), 0);
  EXPECT_EQ(client.uploads[second_id].size(), second_body.size() - kStreamInitialWindow);
  EXPECT_EQ(woken, 0);

  // Nothing frees while the handler holds the first body; letting it go wakes the account.
  Body held = first->body.finish().bytes;
  server.grant_waiting();
  EXPECT_TRUE(second->waiting_for_room);
  server.submit_response(*first, Response::bare(200));
  client.exchange(server);
  EXPECT_TRUE(client.streams[first_id].ended);
  held.reset();
  EXPECT_EQ(woken, 1);
  server.grant_waiting();
  EXPECT_FALSE(second->waiting_for_room);
  client.exchange(server);
  ASSERT_TRUE(second->remote_closed);
  EXPECT_TRUE(second->body.view() == second_body) << "the bytes after the wait differ";
}

TEST(Http2SessionBudget, DataPastAnUnprovenAddressShareResetsItsStream) {
  // An address without a paired request has room for three first windows and one body past its
  // share; eight uploads on one of its connections each send more than their first window, and
  // nobody reads them. The windows that find room are held; the other streams are refused and
  // their bytes dropped. Once the connection carried a paired request, every window is held.
  constexpr std::size_t kShare = 3 * kBodyFirstStep;
  constexpr std::size_t kUploads = 8;
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "unproven");
    const auto budget = std::make_shared<BodyBudget>(BodyBudget::Sizes{
        1 << 30, 1 << 30, kShare, 0, std::chrono::hours(1), 1, std::chrono::hours(1)});
    const auto peer = std::make_shared<Peer>(boost::asio::ip::make_address("192.0.2.1"));
    if (paired) peer->mark_paired();
    Http2Session server(budget->account(peer));
    Client client;
    client.exchange(server);
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < kUploads; ++i)
      ids.push_back(client.request("PUT", "/upload", {}, pattern(2 * kStreamInitialWindow)));
    client.exchange(server);

    const auto ready = server.take_ready();
    for (const auto& stream : ready)
      EXPECT_EQ(stream->body.size(), static_cast<std::size_t>(kStreamInitialWindow));
    const std::size_t held = paired ? kUploads : kShare / kBodyFirstStep + 1;
    EXPECT_EQ(ready.size(), held);
    EXPECT_EQ(budget->held(), held * kBodyFirstStep);
    std::size_t refused = 0;
    for (const auto id : ids) {
      if (const auto& reset = client.streams[id].reset) {
        EXPECT_EQ(*reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
        ++refused;
      }
    }
    EXPECT_EQ(refused, kUploads - held);
  }
}

TEST_F(Http2SessionTest, OnlyRequestsCountAsProgress) {
  const auto before = server.progress();
  std::array<std::uint8_t, 8> opaque{};
  ASSERT_EQ(nghttp2_submit_ping(client.session, NGHTTP2_FLAG_NONE, opaque.data()), 0);
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
  ASSERT_EQ(nghttp2_submit_window_update(client.session, NGHTTP2_FLAG_NONE, 0, 1000), 0);
  client.exchange(server);
  EXPECT_EQ(server.progress(), before);
  const auto id = client.request("PUT", "/upload", {}, "abc");
  client.exchange(server);
  const auto after_request = server.progress();
  EXPECT_GT(after_request, before);
  auto stream = only_ready();
  ASSERT_TRUE(stream);
  server.submit_response(*stream, Response::text(200, "done"));
  client.exchange(server);
  EXPECT_GT(server.progress(), after_request);
  EXPECT_TRUE(client.streams[id].ended);
}

TEST_F(Http2SessionTest, UnfinishedHeaderBlockIsTimed) {
  // A header list larger than a frame arrives as HEADERS and CONTINUATION; fed frame by
  // frame, the block is open from its first frame until its last is complete.
  client.request("GET", "/", {{"x-long", std::string(40000, 'h')}});
  const std::string bytes = client.output();
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const auto length = (std::size_t{static_cast<std::uint8_t>(bytes[at])} << 16) |
                        (std::size_t{static_cast<std::uint8_t>(bytes[at + 1])} << 8) |
                        std::size_t{static_cast<std::uint8_t>(bytes[at + 2])};
    frames.push_back(bytes.substr(at, 9 + length));
    at += 9 + length;
  }
  ASSERT_GE(frames.size(), 2u);
  const auto feed = [&](std::string_view part) {
    ASSERT_TRUE(server.receive({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}));
  };
  EXPECT_FALSE(server.header_block_started());
  const auto start = std::chrono::steady_clock::now();
  feed(frames[0]);
  const auto since = server.header_block_started();
  ASSERT_TRUE(since);
  EXPECT_GE(*since, start);
  EXPECT_TRUE(server.take_ready().empty());
  // The last frame begun but not complete still leaves the block open.
  feed(std::string_view(frames[1]).substr(0, 20));
  EXPECT_EQ(server.header_block_started(), since);
  feed(std::string_view(frames[1]).substr(20));
  for (std::size_t i = 2; i < frames.size(); ++i) feed(frames[i]);
  EXPECT_FALSE(server.header_block_started());
  EXPECT_TRUE(only_ready());
}

TEST_F(Http2SessionTest, ResponsesHeldByAShutWindowAreReset) {
  // The client shuts every stream's window; answers with a body cannot go out.
  const nghttp2_settings_entry shut{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &shut, 1), 0);
  client.exchange(server);
  const auto blocked = client.request("GET", "/big");
  const auto empty = client.request("GET", "/empty");
  client.exchange(server);
  auto ready = server.take_ready();
  ASSERT_EQ(ready.size(), 2u);
  const auto submitted = std::chrono::steady_clock::now();
  server.submit_response(*ready[0], Response::text(200, std::string(100000, 'z')));
  server.submit_response(*ready[1], Response::bare(204));
  client.exchange(server);
  EXPECT_EQ(client.streams[blocked].headers.at(":status"), "200");
  EXPECT_TRUE(client.streams[blocked].body.empty());
  EXPECT_TRUE(client.streams[empty].ended);

  // Not stalled long enough yet: nothing is reset, and the wait is reported.
  const auto waiting = server.reset_stalled_responses(submitted - std::chrono::seconds(1));
  EXPECT_EQ(waiting.reset, 0u);
  ASSERT_TRUE(waiting.oldest);
  EXPECT_GE(*waiting.oldest, submitted);
  client.exchange(server);
  EXPECT_FALSE(client.streams[blocked].reset);

  const auto stalled =
      server.reset_stalled_responses(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(stalled.reset, 1u);
  EXPECT_FALSE(stalled.oldest);
  client.exchange(server);
  ASSERT_TRUE(client.streams[blocked].reset);
  EXPECT_EQ(*client.streams[blocked].reset, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_FALSE(server.has_open_streams());
}

TEST(Http2SessionBudget, AnswersWaitingForTheWindowShareTheHeadBudget) {
  // An address without a paired request has 16 KiB of heads; the client shuts every stream's
  // window and asks for ten answers of 1000 bytes (some 2 KiB each, with their streams). Those that
  // fit are held, counted on their heads' leases (here still on the streams, as the transport hands
  // them back); the rest are reset. Once the window opens, the held ones arrive whole and give
  // their room back.
  constexpr std::size_t kShare = 16384;
  const auto budget = std::make_shared<HeadBudget>(HeadBudget::Sizes{1 << 20, 1 << 20, kShare, 0});
  const auto peer = std::make_shared<Peer>(boost::asio::ip::make_address("192.0.2.1"));
  Http2Session server(nullptr, budget->account(peer));
  Client client;
  const nghttp2_settings_entry shut{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &shut, 1), 0);
  client.exchange(server);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(client.request("GET", "/v1/receiver/certificate"));
  client.exchange(server);
  auto ready = server.take_ready();
  ASSERT_EQ(ready.size(), ids.size());
  const std::string answer = pattern(1000);
  for (auto& stream : ready) server.submit_response(*stream, Response::text(200, answer));
  client.exchange(server);
  std::size_t held = 0;
  for (const auto id : ids) {
    const auto& seen = client.streams[id];
    if (seen.reset) {
      EXPECT_EQ(*seen.reset, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    } else {
      EXPECT_EQ(seen.headers.at(":status"), "200");
      EXPECT_TRUE(seen.body.empty());
      ++held;
    }
  }
  EXPECT_GE(held, 5u);
  EXPECT_LT(held, ids.size());
  EXPECT_GE(budget->held(), held * answer.size());
  EXPECT_LE(budget->held(), kShare);

  const nghttp2_settings_entry open{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &open, 1), 0);
  client.exchange(server);
  for (const auto id : ids) {
    if (client.streams[id].reset) continue;
    EXPECT_EQ(client.streams[id].body, answer);
  }
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_FALSE(server.has_open_streams());

  // An answer the window lets out at once is not held: with room in the address's share for its
  // head but not for the answer, it is sent, not reset.
  HeadBudget::Lease filler = budget->account(peer)->lease();
  ASSERT_TRUE(filler.hold(kShare - 500));
  const auto last = client.request("GET", "/v1/receiver/certificate");
  client.exchange(server);
  auto stream = server.take_ready();
  ASSERT_EQ(stream.size(), 1u);
  server.submit_response(*stream.front(), Response::text(200, answer));
  client.exchange(server);
  EXPECT_FALSE(client.streams[last].reset);
  EXPECT_EQ(client.streams[last].body, answer);

  // The connection's only waiting answer may pass the budget: one larger than the address's
  // whole share still reaches a client that reads.
  filler = HeadBudget::Lease();
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &shut, 1), 0);
  const auto large = client.request("GET", "/v1/receiver/certificate");
  client.exchange(server);
  stream = server.take_ready();
  ASSERT_EQ(stream.size(), 1u);
  const std::string large_answer = pattern(3 * kShare);
  server.submit_response(*stream.front(), Response::text(200, large_answer));
  client.exchange(server);
  EXPECT_FALSE(client.streams[large].reset);
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, &open, 1), 0);
  client.exchange(server);
  EXPECT_EQ(client.streams[large].body, large_answer);
  EXPECT_EQ(budget->held(), 0u);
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
