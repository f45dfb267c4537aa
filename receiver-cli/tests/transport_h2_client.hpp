// An nghttp2 client session for tests of the HTTP/2 server side, fed and drained in memory.
#pragma once

#include "transport/http2_session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::server::test_support {

struct ClientStream {
  std::map<std::string, std::string> headers;
  std::string body;
  bool ended = false;
  std::optional<std::uint32_t> reset;
};

// A client whose request bodies come from `uploads` (stream id -> bytes still to send).
class Client {
 public:
  Client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
          self(user)
              .streams[frame->hd.stream_id]
              .headers[std::string(reinterpret_cast<const char*>(name), name_length)] =
              std::string(reinterpret_cast<const char*>(value), value_length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t length, void* user) {
          self(user).streams[id].body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          if (frame->hd.type == NGHTTP2_RST_STREAM)
            self(user).streams[frame->hd.stream_id].reset = frame->rst_stream.error_code;
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
              (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
            self(user).streams[frame->hd.stream_id].ended = true;
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Let the client send header blocks beyond the server's limit, as a hostile peer would.
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    nghttp2_session_client_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session); }

  static Client& self(void* user) { return *static_cast<Client*>(user); }

  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> extra = {},
                       std::optional<std::string> body = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":path", path}, {":scheme", "https"}, {":authority", "localhost"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                void* user) -> ssize_t {
      std::string& rest = self(user).uploads[id];
      const std::size_t n = std::min(length, rest.size());
      std::memcpy(buffer, rest.data(), n);
      rest.erase(0, n);
      if (rest.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const std::int32_t id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                                   body ? &provider : nullptr, nullptr);
    if (body) uploads[id] = *body;
    return id;
  }

  // Everything the client has to send now.
  std::string output() {
    std::string out;
    const std::uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session, &data)) > 0)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return out;
  }

  bool input(std::string_view bytes) {
    return nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()) >= 0;
  }

  // Moves bytes both ways until neither side has anything more to say.
  void exchange(Http2Session& server) {
    for (int round = 0; round < 1000; ++round) {
      const std::string to_server = output();
      if (!to_server.empty()) {
        ASSERT_TRUE(server.receive(
            {reinterpret_cast<const std::uint8_t*>(to_server.data()), to_server.size()}));
      }
      std::string to_client;
      ASSERT_TRUE(server.produce(to_client, 1 << 20));
      if (!to_client.empty()) {
        ASSERT_TRUE(input(to_client));
      }
      if (to_server.empty() && to_client.empty()) return;
    }
    FAIL() << "the sessions never went quiet";
  }

  nghttp2_session* session = nullptr;
  std::map<std::int32_t, ClientStream> streams;
  std::map<std::int32_t, std::string> uploads;
};

}  // namespace ostrevo::server::test_support
