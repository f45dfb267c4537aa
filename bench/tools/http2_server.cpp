#include "server_session.hpp"

#include "nghttp2_types.hpp"

#include "api/auth.hpp"
#include "transport/limits.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace ostrevo::bench {
namespace {

constexpr std::size_t kReadSize = 256 * 1024;
// Released body buffers kept for the next streams, so a body is not page-faulted afresh.
constexpr std::size_t kSpareBodies = 4;

struct Stream {
  server::Request request;
  std::string body;
  server::Response response;
  std::size_t response_sent = 0;
};

class Http2Server {
 public:
  Http2Server(TlsSocket& socket, const Handler& handler) : socket_(socket), handler_(handler) {}

  std::expected<void, std::string> run() {
    if (auto started = start(); !started) return started;
    std::array<char, kReadSize> chunk;
    while (nghttp2_session_want_read(session_.get()) ||
           nghttp2_session_want_write(session_.get())) {
      if (auto sent = send(); !sent) return sent;
      const auto got = socket_.read_some(chunk.data(), chunk.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return {};
      const auto used = nghttp2_session_mem_recv(
          session_.get(), reinterpret_cast<const std::uint8_t*>(chunk.data()), *got);
      if (used < 0) return std::unexpected(nghttp2_strerror(static_cast<int>(used)));
      // Complete requests are handled here, outside the session's callbacks, one after another.
      for (const std::int32_t id : ready_) {
        const auto found = streams_.find(id);
        if (found == streams_.end()) continue;
        if (auto answered = answer(id, *found->second); !answered) return answered;
      }
      ready_.clear();
    }
    return send();
  }

 private:
  std::expected<void, std::string> start() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return std::unexpected("out of memory");
    const CallbacksPtr callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &on_begin);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &on_close);
    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new(&raw_session, callbacks.get(), this) != 0)
      return std::unexpected("out of memory");
    session_.reset(raw_session);
    // The receiver's own settings, so that the client sends both servers the same frames.
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server::kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(server::kStreamWindow)},
    }};
    if (const int rv = nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                                               settings.size());
        rv != 0)
      return std::unexpected(nghttp2_strerror(rv));
    if (const int rv = nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                                             server::kConnectionWindow);
        rv != 0)
      return std::unexpected(nghttp2_strerror(rv));
    return {};
  }

  std::expected<void, std::string> send() {
    std::string out;
    while (true) {
      const std::uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(session_.get(), &data);
      if (size < 0) return std::unexpected(nghttp2_strerror(static_cast<int>(size)));
      if (size == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (out.empty()) return {};
    return socket_.write_all(out);
  }

  std::expected<void, std::string> answer(std::int32_t id, Stream& stream) {
    stream.response = handler_(stream.request, stream.body);
    const std::string status = std::to_string(stream.response.status);
    const std::string length = std::to_string(stream.response.body.size());
    std::vector<nghttp2_nv> fields{header_field(":status", status),
                                   header_field("content-length", length)};
    for (const auto& [name, value] : stream.response.headers)
      fields.push_back(header_field(name, value));
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &read_response;
    const int rv = nghttp2_submit_response(session_.get(), id, fields.data(), fields.size(),
                                           stream.response.body.empty() ? nullptr : &provider);
    if (rv != 0) return std::unexpected(nghttp2_strerror(rv));
    return {};
  }

  static Http2Server& self(void* user) { return *static_cast<Http2Server*>(user); }

  static int on_begin(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& server = self(user);
    auto stream = std::make_unique<Stream>();
    if (!server.spare_.empty()) {
      stream->body = std::move(server.spare_.back());
      server.spare_.pop_back();
    }
    server.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    auto& server = self(user);
    const auto found = server.streams_.find(frame->hd.stream_id);
    if (found == server.streams_.end()) return 0;
    server::Request& request = found->second->request;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") {
      request.method = text;
    } else if (key == ":path") {
      const auto question = text.find('?');
      request.path = text.substr(0, question);
      if (question != std::string_view::npos) request.query = text.substr(question + 1);
    } else if (!key.starts_with(':')) {
      request.headers.emplace_back(key, text);
      if (key == "content-length") {
        // Only a size hint: an unreadable length leaves the body to grow as it arrives.
        std::uint64_t length = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), length);
        if (parsed.ec == std::errc() && length <= api::kSignedBodyLimit)
          found->second->body.reserve(length);
      }
    }
    return 0;
  }

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user) {
    auto& server = self(user);
    const auto found = server.streams_.find(stream_id);
    if (found == server.streams_.end()) return 0;
    std::string& body = found->second->body;
    if (body.size() + length > api::kSignedBodyLimit) {
      return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id,
                                       NGHTTP2_REFUSED_STREAM) == 0
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    const bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      self(user).ready_.push_back(frame->hd.stream_id);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& server = self(user);
    const auto found = server.streams_.find(stream_id);
    if (found == server.streams_.end()) return 0;
    if (server.spare_.size() < kSpareBodies) {
      found->second->body.clear();
      server.spare_.push_back(std::move(found->second->body));
    }
    server.streams_.erase(found);
    return 0;
  }

  static ssize_t read_response(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::string& body = stream->response.body;
    const std::size_t size = std::min(length, body.size() - stream->response_sent);
    std::memcpy(buffer, body.data() + stream->response_sent, size);
    stream->response_sent += size;
    if (stream->response_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
  }

  TlsSocket& socket_;
  const Handler& handler_;
  SessionPtr session_;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ready_;
  std::vector<std::string> spare_;
};

}  // namespace

std::expected<void, std::string> serve_http2(TlsSocket& socket, const Handler& handler) {
  Http2Server server(socket, handler);
  return server.run();
}

}  // namespace ostrevo::bench
