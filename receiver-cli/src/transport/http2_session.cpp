#include "transport/http2_session.hpp"

#include "http/headers.hpp"
#include "transport/limits.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace ostrevo::server {

namespace {

std::optional<std::size_t> content_length_of(const Http2Stream& stream) {
  for (const auto& [name, value] : stream.headers) {
    if (name != "content-length") continue;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

// What a stream waiting to send its answer keeps besides the answer's own bytes: its state here
// and in nghttp2 (measured at some 1.1 KiB per waiting answer of a few bytes).
constexpr std::size_t kWaitingStreamBytes = 1024;

// What an answer waiting for the client's window holds: its stream, its body and its fields,
// counted as header lists are.
std::size_t answer_bytes(const Response& response) {
  std::size_t bytes = kWaitingStreamBytes + response.body.size() + field_bytes(":status", "200");
  for (const auto& [name, value] : response.headers) bytes += field_bytes(name, value);
  return bytes;
}

}  // namespace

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

  // Header blocks (HEADERS and the CONTINUATION frames after it) are timed from their first
  // frame until they are complete; any other frame means none is open.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* frame, void* user) {
    auto& session = self(user);
    const bool last = (frame->flags & NGHTTP2_FLAG_END_HEADERS) != 0;
    if (frame->type == NGHTTP2_HEADERS) {
      session.header_block_since_ = std::chrono::steady_clock::now();
      session.header_block_stream_ = frame->stream_id;
      session.header_block_last_frame_ = last;
    } else if (frame->type == NGHTTP2_CONTINUATION) {
      session.header_block_last_frame_ = last;
    } else {
      session.header_block_since_.reset();
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& session = self(user);
    auto stream = std::make_shared<Http2Stream>();
    stream->id = frame->hd.stream_id;
    stream->body = BodyBuffer(session.bodies_->lease());
    // Until a handler collects it, the stream can send no more than its first window: its
    // connection is not judged by a stall that is ours.
    stream->body.reading(false);
    stream->head = session.heads_->lease();
    session.streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;  // trailers carry nothing the handlers read
    Http2Stream* stream = find(self(user), frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    const std::size_t bytes = field_bytes(key, text);
    stream->head_size += bytes;
    if (stream->head_size > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Fields no route reads count toward the limit but are not kept, nor are repeats of those it
    // reads: every reader takes a field's first value.
    const bool kept =
        key == ":method" || key == ":path" ||
        (kept_header(key) && !std::ranges::any_of(stream->headers, [&](const auto& field) {
           return field.first == key;
         }));
    if (!kept) return 0;
    if (!stream->head.try_take(bytes)) {
      // Heads of other streams fill the budget: this one may be tried again later. nghttp2
      // documents a reset submitted here as the way to choose the reset's code.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (key == ":method") {
      stream->method = text;
    } else if (key == ":path") {
      stream->target = text;
    } else {
      stream->headers.emplace_back(std::string(key), std::string(text));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& session = self(user);
    if (frame->hd.type == NGHTTP2_HEADERS) session.header_block_since_.reset();
    const auto it = session.streams_.find(frame->hd.stream_id);
    if (it == session.streams_.end()) return 0;
    Http2Stream& stream = *it->second;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream.declared_length = content_length_of(stream);
      stream.remote_closed = end_stream;
      stream.head_only = stream.method == "HEAD";
      session.ready_.push_back(it->second);
      ++session.progress_;
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
               end_stream && !stream.closed) {
      stream.remote_closed = true;
      stream.waiting_for_room = false;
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
    ++session.progress_;
    if (stream->too_large || stream->closed) return 0;
    if (stream->collecting && length > stream->body_limit - stream->body.size()) {
      // The window stays shut from here on; the reader answers and the stream ends.
      stream->too_large = true;
      stream->waiting_for_room = false;
      stream->body.clear();
      changed(*stream);
      return 0;
    }
    if (!stream->body.try_append({reinterpret_cast<const char*>(data), length})) {
      // A connection that has not proved itself sent data its address's share has no room for:
      // the bytes are dropped, and the stream, whose body can no longer be whole, is reset.
      stream->closed = true;
      stream->waiting_for_room = false;
      stream->body.clear();
      session.refused_.push_back(id);
      changed(*stream);
      return 0;
    }
    if (stream->collecting && (session.collected_.empty() || session.collected_.back() != id))
      session.collected_.push_back(id);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& session = self(user);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Stream* stream = find(session, frame->hd.stream_id);
    // Answered before the request body ended: tell the client to stop sending it.
    if (stream != nullptr && !stream->remote_closed)
      session.reset_after_response_.push_back(stream->id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& session = self(user);
    // A header block rejected on its last frame ends with its stream.
    if (id == session.header_block_stream_ && session.header_block_last_frame_)
      session.header_block_since_.reset();
    const auto it = session.streams_.find(id);
    if (it == session.streams_.end()) return 0;
    auto stream = std::move(it->second);
    session.streams_.erase(it);
    stream->closed = true;
    stream->waiting_for_room = false;
    stream->responding = false;
    session.answer_gone(*stream);
    // A body nobody collects is dropped now; a reader drops the one it collects.
    if (!stream->collecting) stream->body.clear();
    changed(*stream);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& stream = *static_cast<Http2Stream*>(source->ptr);
    const std::string& body = stream.response.body;
    const std::size_t n = std::min(length, body.size() - stream.response_sent);
    std::memcpy(buffer, body.data() + stream.response_sent, n);
    stream.response_sent += n;
    stream.response_progress = std::chrono::steady_clock::now();
    ++self(user).progress_;
    if (stream.response_sent == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream.responding = false;
      self(user).answer_gone(stream);
    }
    return static_cast<ssize_t>(n);
  }
};

namespace {

struct CallbacksHolder {
  nghttp2_session_callbacks* callbacks = nullptr;
  CallbacksHolder() {
    if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks,
                                                          Http2Callbacks::on_begin_frame);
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
    // Windows open only as handlers collect bodies and the body budget has room, so a stalled
    // client cannot make us buffer more than the initial window per stream.
    nghttp2_option_set_no_auto_window_update(option, 1);
  }
  ~OptionHolder() { nghttp2_option_del(option); }
};

// Fields that belong to one HTTP/1.1 hop and are not allowed in HTTP/2.
bool hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection" || name == "content-length";
}

}  // namespace

Http2Session::Http2Session(std::shared_ptr<BodyBudget::Account> bodies,
                           std::shared_ptr<HeadBudget::Account> heads)
    : bodies_(bodies ? std::move(bodies) : BodyBudget::process()->account()),
      heads_(heads ? std::move(heads) : HeadBudget::process()->account()) {
  static const CallbacksHolder callbacks;
  const OptionHolder option;
  if (nghttp2_session_server_new2(&session_, callbacks.callbacks, this, option.option) != 0)
    throw std::bad_alloc();
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamInitialWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  }};
  // Without its settings and window the session would serve other limits than ours.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0)
    failed_ = true;
}

Http2Session::~Http2Session() {
  for (auto& [id, stream] : streams_) stream->on_change = nullptr;
  nghttp2_session_del(session_);
}

int Http2Session::check(int result) {
  if (result < 0 && nghttp2_is_fatal(result)) failed_ = true;
  return result;
}

bool Http2Session::receive(std::span<const std::uint8_t> bytes) {
  if (failed_) return false;
  const ssize_t used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (used < 0) return false;
  after_receive();
  return !failed_;
}

void Http2Session::after_receive() {
  if (connection_unconsumed_ > 0) {
    check(nghttp2_session_consume_connection(session_, connection_unconsumed_));
    connection_unconsumed_ = 0;
  }
  for (const std::int32_t id : std::exchange(refused_, {}))
    check(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM));
  for (const std::int32_t id : std::exchange(collected_, {}))
    if (Http2Stream* stream = Http2Callbacks::find(*this, id)) grant(*stream);
}

void Http2Session::grant(Http2Stream& stream) {
  stream.waiting_for_room = false;
  if (!stream.collecting || stream.closed || stream.too_large || stream.remote_closed) return;
  const std::size_t arrived = stream.body.size();
  // The window grows to what already arrived, up to its most: a stream holds room for more
  // only once it has sent as much, so room follows the bytes.
  const auto window = static_cast<std::int32_t>(std::clamp<std::size_t>(
      arrived, static_cast<std::size_t>(stream.window), static_cast<std::size_t>(kStreamWindow)));
  // Room first for all the window would let the client send.
  if (!stream.body.reserve_to(arrived + static_cast<std::size_t>(window))) {
    stream.waiting_for_room = true;
    return;
  }
  if (window > stream.window) {
    stream.window = window;
    check(nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream.id, window));
  }
  if (arrived > stream.consumed) {
    check(nghttp2_session_consume_stream(session_, stream.id, arrived - stream.consumed));
    stream.consumed = arrived;
  }
}

void Http2Session::grant_waiting() {
  for (auto& [id, stream] : streams_)
    if (stream->waiting_for_room) grant(*stream);
}

bool Http2Session::produce(std::string& out, std::size_t max) {
  while (!failed_ && out.size() < max) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    // The buffer is valid only until the next call into the session: copy it now.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    for (const std::int32_t id : std::exchange(reset_after_response_, {}))
      check(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR));
  }
  return !failed_;
}

bool Http2Session::want_read() const {
  return !failed_ && nghttp2_session_want_read(session_) != 0;
}
bool Http2Session::want_write() const {
  return !failed_ && nghttp2_session_want_write(session_) != 0;
}

std::vector<std::shared_ptr<Http2Stream>> Http2Session::take_ready() {
  std::vector<std::shared_ptr<Http2Stream>> ready;
  for (auto& stream : std::exchange(ready_, {}))
    if (!stream->closed) ready.push_back(std::move(stream));
  return ready;
}

void Http2Session::collect(Http2Stream& stream, std::size_t limit) {
  stream.collecting = true;
  stream.body_limit = limit;
  if (stream.body.size() > limit) {
    stream.too_large = true;
    stream.body.clear();
    return;
  }
  // A declared length within the limit caps the buffer, so it never grows past the body.
  std::size_t most = limit;
  if (const auto length = stream.declared_length; length && *length <= limit)
    most = std::max(*length, stream.body.size());
  stream.body.set_most(most);
  stream.body.reading(true);
  grant(stream);
}

bool Http2Session::window_allows(const Http2Stream& stream, std::size_t bytes) const {
  const std::int32_t window =
      std::min(nghttp2_session_get_stream_remote_window_size(session_, stream.id),
               nghttp2_session_get_remote_window_size(session_));
  return window >= 0 && bytes <= static_cast<std::size_t>(window);
}

bool Http2Session::hold_answer(Http2Stream& stream, std::size_t bytes) {
  if (!stream.head.hold(bytes)) {
    stream.head = HeadBudget::Lease();
    // Answers other streams hold fill the budget, and this one would wait on a shut window too.
    // The connection's only waiting answer may pass the budget, as its one body may, so that an
    // answer larger than the budget still reaches a client that reads it.
    if (waiting_answers_ > 0) return false;
  }
  stream.answer_waiting = true;
  ++waiting_answers_;
  return true;
}

void Http2Session::answer_gone(Http2Stream& stream) {
  stream.head = HeadBudget::Lease();
  if (!stream.answer_waiting) return;
  stream.answer_waiting = false;
  --waiting_answers_;
}

void Http2Session::submit_response(Http2Stream& stream, Response response) {
  if (stream.closed) return;
  const bool body = !stream.head_only && !response.body.empty();
  if (!body || window_allows(stream, response.body.size())) {
    stream.head = HeadBudget::Lease();
  } else if (!hold_answer(stream, answer_bytes(response))) {
    reset(stream, NGHTTP2_CANCEL);
    return;
  }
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
  if (carries_content_length(stream.response.status)) add(kContentLength, length);

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Http2Callbacks::read_body;
  ++progress_;
  stream.responding = body;
  stream.response_progress = std::chrono::steady_clock::now();
  if (check(nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                    body ? &provider : nullptr)) != 0) {
    stream.responding = false;
    reset(stream, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::reset(Http2Stream& stream, std::uint32_t error_code) {
  if (stream.closed) return;
  check(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code));
}

Http2Session::Stalled Http2Session::reset_stalled_responses(
    std::chrono::steady_clock::time_point before) {
  Stalled stalled;
  std::vector<Http2Stream*> held;
  for (auto& [id, stream] : streams_) {
    if (!stream->responding) continue;
    if (stream->response_progress < before) {
      held.push_back(stream.get());
    } else if (!stalled.oldest || stream->response_progress < *stalled.oldest) {
      stalled.oldest = stream->response_progress;
    }
  }
  // The client keeps its window shut: the answer cannot be delivered.
  for (Http2Stream* stream : held) {
    stream->responding = false;
    reset(*stream, NGHTTP2_CANCEL);
  }
  stalled.reset = held.size();
  return stalled;
}

void Http2Session::terminate() {
  check(nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR));
}

void Http2Session::close_all() {
  // The streams stay in the map: nghttp2 may still point at them until the session is freed.
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->waiting_for_room = false;
    if (stream->on_change) stream->on_change();
  }
}

}  // namespace ostrevo::server
