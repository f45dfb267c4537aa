/*
 * Wraps an nghttp2 server session. receive feeds it bytes, and the callbacks record streams in
 * streams_, hand finished request heads to ready_ and store body bytes. Flow control is manual.
 * The connection window is given back after every receive. A stream's window reopens only for
 * bytes moved into its body by collect or on_data_chunk. Bytes parked in pending hold the window
 * shut. produce drains outgoing frames into a string. submit_response leaves the reply on the
 * stream, where read_body streams its body as DATA frames.
 */
#include "server/http2_session.hpp"

#include "server/limits.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace ostrevo::server {

void split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.starts_with('/')) {
    // Absolute form ("https://host/p?q"): keep only what follows the authority.
    if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
      const std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  const std::size_t mark = target.find('?');
  path = target.substr(0, mark);
  query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  if (path.empty()) path = "/";
}

// nghttp2 calls these while receive() or produce() runs; they only record what happened and
// never call back into the session.
struct Http2Callbacks {
  static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }

  static Http2Stream* find(Http2Session& session, std::int32_t id) {
    const auto it = session.streams_.find(id);
    return it == session.streams_.end() ? nullptr : it->second.get();
  }

  static void changed(Http2Stream& stream) {
    if (stream.on_change) stream.on_change();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Http2Stream>();
    stream->id = frame->hd.stream_id;
    self(user).streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;  // trailers carry nothing the handlers read
    Http2Stream* stream = find(self(user), frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // The same accounting as SETTINGS_MAX_HEADER_LIST_SIZE: octets plus 32 per field.
    stream->header_bytes += name_length + value_length + 32;
    // nghttp2 then resets this stream rather than the whole connection. The accumulated count
    // stays over the limit, so later fields of the stream fail too.
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    // Of the pseudo-headers, only :method and :path are kept; :scheme and :authority are dropped.
    if (key == ":method") {
      stream->method = std::move(text);
    } else if (key == ":path") {
      stream->target = std::move(text);
    } else if (!key.starts_with(':')) {
      stream->headers.emplace_back(std::string(key), std::move(text));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& session = self(user);
    const auto it = session.streams_.find(frame->hd.stream_id);
    if (it == session.streams_.end()) return 0;
    Http2Stream& stream = *it->second;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // A request head with END_STREAM has no body. Either way, the stream becomes ready for a
    // handler at once, before any body arrives.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream.remote_closed = end_stream;
      stream.head_only = stream.method == "HEAD";
      session.ready_.push_back(it->second);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
               end_stream) {
      stream.remote_closed = true;
      changed(stream);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t length, void* user) {
    auto& session = self(user);
    // The connection window reopens at once; each stream's own window bounds what waits.
    session.connection_unconsumed_ += length;
    Http2Stream* stream = find(session, id);
    if (stream == nullptr) return 0;
    if (stream->collecting) {
      if (stream->too_large) return 0;
      // collect and this append keep body.size() at or under body_limit, so the subtraction cannot
      // wrap.
      if (length > stream->body_limit - stream->body.size()) {
        // The window stays shut from here on; the reader answers and the stream ends.
        stream->too_large = true;
        changed(*stream);
        return 0;
      }
      stream->body.append(reinterpret_cast<const char*>(data), length);
      // Consecutive chunks of one stream are merged. For example, 100 and 200 bytes on stream 1,
      // then 50 on stream 3, give [(1,300),(3,50)], which after_receive gives back as window
      // credit.
      if (!session.collected_.empty() && session.collected_.back().first == id)
        session.collected_.back().second += length;
      else
        session.collected_.emplace_back(id, length);
      return 0;
    }
    // No reader is collecting yet. The bytes wait in pending without being consumed, so the stream
    // window of kStreamWindow bounds how much piles up.
    stream->pending.append(reinterpret_cast<const char*>(data), length);
    changed(*stream);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& session = self(user);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Callbacks do not call into the session, so the reset is only queued here. produce submits it
    // after the frame that carried END_STREAM.
    Http2Stream* stream = find(session, frame->hd.stream_id);
    // Answered before the request body ended: tell the client to stop sending it.
    if (stream != nullptr && !stream->remote_closed)
      session.reset_after_response_.push_back(stream->id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& session = self(user);
    const auto it = session.streams_.find(id);
    if (it == session.streams_.end()) return 0;
    // The shared_ptr is moved out so the stream survives its erasure. A handler or reader that
    // still holds it sees closed set.
    auto stream = std::move(it->second);
    session.streams_.erase(it);
    stream->closed = true;
    changed(*stream);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Http2Stream*>(source->ptr);
    const std::string& body = stream.response.body;
    // For example, a 40000-byte body read with length 16384 goes out as 16384, 16384 and 7232,
    // with EOF on the last. An empty body never gets here, since no provider is passed for it.
    const std::size_t n = std::min(length, body.size() - stream.response_sent);
    std::memcpy(buffer, body.data() + stream.response_sent, n);
    stream.response_sent += n;
    if (stream.response_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

namespace {

struct CallbacksHolder {
  nghttp2_session_callbacks* callbacks = nullptr;
  CallbacksHolder() {
    if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            Http2Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              Http2Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Http2Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           Http2Callbacks::on_stream_close);
  }
  ~CallbacksHolder() { nghttp2_session_callbacks_del(callbacks); }
};

struct OptionHolder {
  nghttp2_option* option = nullptr;
  OptionHolder() {
    if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
    // Windows open only as handlers read, so a stalled client cannot make us buffer more than
    // one window per stream.
    nghttp2_option_set_no_auto_window_update(option, 1);
  }
  ~OptionHolder() { nghttp2_option_del(option); }
};

bool no_content_length(unsigned status) {
  // 1xx, 204 and 304 responses get no content-length field.
  return status < 200 || status == 204 || status == 304;
}

// Fields that belong to one HTTP/1.1 hop and are not allowed in HTTP/2.
bool hop_by_hop(std::string_view name) {
  // content-length is also dropped from handler headers because submit_response writes its own
  // value from the body size.
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection" || name == "content-length";
}

}  // namespace

Http2Session::Http2Session() {
  // Built once and shared by every session. The option holder, by contrast, lives only through the
  // constructor, since nghttp2 takes the options when the session is created.
  static const CallbacksHolder callbacks;
  const OptionHolder option;
  if (nghttp2_session_server_new2(&session_, callbacks.callbacks, this, option.option) != 0)
    throw std::bad_alloc();
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  }};
  // The settings are only queued here and reach the client with the first produce.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Http2Session::~Http2Session() {
  // Cleared first, so no waiter's wake-up runs while the session is freed or after it.
  for (auto& [id, stream] : streams_) stream->on_change = nullptr;
  nghttp2_session_del(session_);
}

bool Http2Session::receive(std::span<const std::uint8_t> bytes) {
  const ssize_t used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  // A negative result is a fatal session error, and after_receive is skipped, since the connection
  // is ending.
  if (used < 0) return false;
  after_receive();
  return true;
}

void Http2Session::after_receive() {
  if (connection_unconsumed_ > 0) {
    nghttp2_session_consume_connection(session_, connection_unconsumed_);
    connection_unconsumed_ = 0;
  }
  for (const auto& [id, n] : collected_) {
    const auto it = streams_.find(id);
    // Credit is returned only to streams still open; closed ones are skipped.
    if (it != streams_.end() && !it->second->closed)
      nghttp2_session_consume_stream(session_, id, n);
  }
  collected_.clear();
}

bool Http2Session::produce(std::string& out, std::size_t max) {
  // Whole frames are appended, so out can end past max by up to one chunk from
  // nghttp2_session_mem_send.
  while (out.size() < max) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    // The buffer is valid only until the next call into the session: copy it now.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (!reset_after_response_.empty()) {
      // These resets are submitted now and go out in a later pass of this loop or of the next
      // produce.
      for (const std::int32_t id : std::exchange(reset_after_response_, {}))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
  }
  return true;
}

bool Http2Session::want_read() const {
  return nghttp2_session_want_read(session_) != 0;
}
bool Http2Session::want_write() const {
  return nghttp2_session_want_write(session_) != 0;
}

std::vector<std::shared_ptr<Http2Stream>> Http2Session::take_ready() {
  std::vector<std::shared_ptr<Http2Stream>> ready;
  // Streams reset before a handler could start are left out.
  for (auto& stream : std::exchange(ready_, {}))
    if (!stream->closed) ready.push_back(std::move(stream));
  return ready;
}

void Http2Session::consume(Http2Stream& stream, std::size_t n) {
  if (stream.closed || n == 0) return;
  nghttp2_session_consume_stream(session_, stream.id, n);
}

void Http2Session::collect(Http2Stream& stream, std::size_t limit) {
  stream.collecting = true;
  stream.body_limit = limit;
  if (stream.pending.empty()) return;
  // limit minus the current body, floored at zero, is the room left. For example, with limit 1000,
  // an empty body and 1500 pending, the stream is too large. pending stays unconsumed and its
  // window stays shut.
  if (stream.pending.size() > limit - std::min(limit, stream.body.size())) {
    stream.too_large = true;
    return;
  }
  const std::size_t n = stream.pending.size();
  stream.body += stream.pending;
  std::string().swap(stream.pending);
  // Moving pending into the body reopens the stream window by the same count.
  consume(stream, n);
}

void Http2Session::submit_response(Http2Stream& stream, Response response) {
  if (stream.closed) return;
  // The reply is kept on the stream because read_body reads its body later through
  // provider.source.ptr, for as long as the stream stays in streams_.
  stream.response = std::move(response);
  stream.response_sent = 0;
  const std::string status = std::to_string(stream.response.status);
  const std::string length = std::to_string(stream.response.body.size());
  std::vector<nghttp2_nv> fields;
  const auto add = [&](const std::string& name, const std::string& value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status";
  static const std::string kContentLength = "content-length";
  add(kStatus, status);
  for (const auto& [name, value] : stream.response.headers)
    if (!hop_by_hop(name)) add(name, value);
  if (!no_content_length(stream.response.status)) add(kContentLength, length);

  // A HEAD request gets the real content-length but no DATA frames.
  const bool body = !stream.head_only && !stream.response.body.empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Http2Callbacks::read_body;
  if (nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                              body ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Session::reset(Http2Stream& stream, std::uint32_t error_code) {
  if (stream.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
}

void Http2Session::terminate() {
  // Sends GOAWAY with NO_ERROR; once the queued frames are written, want_read and want_write turn
  // false.
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void Http2Session::close_all() {
  // The streams stay in the map: nghttp2 may still point at them until the session is freed.
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    // This wakes any reader or waiter on the stream so it sees closed and stops.
    if (stream->on_change) stream->on_change();
  }
}

}  // namespace ostrevo::server
