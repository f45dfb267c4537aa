#include "transport/http1_connection.hpp"

#include "http/headers.hpp"
#include "runtime/signal.hpp"
#include "transport/body_budget.hpp"
#include "transport/body_buffer.hpp"
#include "transport/head_budget.hpp"
#include "transport/limits.hpp"
#include "transport/loop_turn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

namespace ostrevo::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// One TLS record: the most one read of the stream gives.
constexpr std::size_t kReadPiece = 16 * 1024;

// Bodies are never kept by the parser: its buffer body writes into a piece the readers own.
using Parser = http::request_parser<http::buffer_body>;

bool expects_continue(const Request& request) {
  const std::string* expect = text_header(request.headers, "expect");
  return expect != nullptr && iequals(*expect, "100-continue");
}

const boost::system::error_category& http_category() {
  return http::make_error_code(http::error::end_of_stream).category();
}

// The request's own framing was at fault, not the connection or the clock.
bool framing_error(const boost::system::error_code& error) {
  return error.category() == http_category() && error != http::error::end_of_stream &&
         error != http::error::partial_message;
}

// What a request's Transfer-Encoding leaves of its connection.
enum class TransferFraming { sound, close_after, refused };

// The parser frames a body as chunked only when the coding list ends in its one `chunked`;
// any other list it takes for no body at all, so the body's bytes would be read as the next
// request: such a request is refused (a chunked one beside a Content-Length the parser refuses
// itself). HTTP/1.0 has no transfer codings, so a 1.0 client that sends one may frame its body
// otherwise than the parser did, and its connection ends after the answer.
TransferFraming transfer_framing(const Parser& parser) {
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) == head.end()) return TransferFraming::sound;
  if (!parser.chunked()) return TransferFraming::refused;
  return head.version() < 11 ? TransferFraming::close_after : TransferFraming::sound;
}

// What a connection knows about the body of the request it is serving.
struct BodyState {
  std::shared_ptr<TlsStream> stream;
  beast::flat_buffer* buffer = nullptr;
  Parser* parser = nullptr;
  std::shared_ptr<BodyBudget::Account> account;
  // Woken, on the connection's loop, once the body budget may have room again.
  std::shared_ptr<Signal> room;
  // When the body last moved; waiting for room counts against the progress limit from there.
  std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
  BodyDeadline deadline;  // the whole body is due by then
  bool expect_continue = false;
  bool failed = false;
  bool malformed = false;  // the body's framing was broken
  bool complete = false;   // the body was read past the parser, straight from the stream
};

bool body_done(const BodyState& state) {
  return state.complete || state.parser->is_done();
}

// When the body must next have moved: the progress limit from its last progress, or its
// deadline when that comes first.
std::chrono::steady_clock::time_point due(const BodyState& state) {
  const auto progress_due = state.progress + scaled(kProgressTimeout);
  return state.deadline ? std::min(progress_due, *state.deadline) : progress_due;
}

// Bounds one read of a body. At the progress limit the stream's own timer closes the connection;
// a body whose deadline comes first only has the read cancelled there, so the connection stays
// open for the answer that says the body was late, written before it closes.
class BodyReadTimer {
 public:
  explicit BodyReadTimer(const BodyState& state) {
    const auto progress_due = state.progress + scaled(kProgressTimeout);
    auto& lowest = beast::get_lowest_layer(*state.stream);
    lowest.expires_at(progress_due);
    if (!state.deadline || *state.deadline >= progress_due) return;
    timer_.emplace(lowest.get_executor());
    timer_->expires_at(*state.deadline);
    // The flag keeps a deadline that passed just as the read completed from cancelling a later
    // read of the connection.
    timer_->async_wait([armed = armed_, stream = state.stream](boost::system::error_code error) {
      if (error || !*armed) return;
      boost::system::error_code ignored;
      beast::get_lowest_layer(*stream).socket().cancel(ignored);
    });
  }
  ~BodyReadTimer() {
    *armed_ = false;
    if (timer_) timer_->cancel();
  }
  BodyReadTimer(const BodyReadTimer&) = delete;
  BodyReadTimer& operator=(const BodyReadTimer&) = delete;

 private:
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
  std::optional<asio::steady_timer> timer_;
};

// Makes room for `more` bytes of the body, waiting (the connection unread) while the body
// budget has none. False when the body made no progress within the limit: the body fails and
// gives its room back.
asio::awaitable<bool> make_room(BodyState& state, BodyBuffer& body, std::size_t more) {
  while (!body.reserve_to(body.size() + more)) {
    // Room frees with a wake; a holder that stalls meanwhile wakes nobody, so the body asks
    // again once one could have stalled.
    const auto retry = body.retry_at();
    const auto deadline = due(state);
    // GCC 12 miscompiles co_await inside a condition: every result is named first.
    const bool woken = co_await state.room->wait(std::min(retry, deadline));
    // A connection closed meanwhile (it stalled, and gave way to a newcomer) frees its body
    // now.
    const bool late = !woken && std::chrono::steady_clock::now() >= deadline;
    if (late || !beast::get_lowest_layer(*state.stream).socket().is_open()) {
      state.failed = true;
      co_return false;
    }
  }
  co_return true;
}

// Room in the body budget for the bytes the stream may receive ahead of a body's reader, held
// while the body is read. Without room the stream's receives stay small, so a body that waits
// for room holds no more than it was counted for.
class ReadAhead {
 public:
  ReadAhead(BufferedTcpStream& stream, BodyBudget::Lease lease)
      : stream_(stream), lease_(std::move(lease)) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { stream_.set_receive_size(0); }

  // `rest` more bytes of the body are due after the piece being read, and its buffer needs
  // `growth` more room to take them all: read-ahead never takes room the body will need.
  void want(std::size_t rest, std::size_t growth) {
    if (lease_.held() > 0 || rest == 0) return;
    const std::size_t ahead = std::min(rest, kSocketReadSize - BufferedTcpStream::small_size());
    if (lease_.try_take_spare(ahead, growth))
      stream_.set_receive_size(BufferedTcpStream::small_size() + ahead);
  }

 private:
  BufferedTcpStream& stream_;
  BodyBudget::Lease lease_;
};

// A body of known length is read straight into its final buffer, which grows as the bytes
// arrive: the bytes already buffered behind the head first, then from the stream one record
// at a time, with no parser in between.
asio::awaitable<std::expected<ReceivedBody, BodyError>> read_sized_body(BodyState& state,
                                                                        std::size_t length) {
  BodyBuffer body(state.account->lease(), length);
  const std::size_t buffered = std::min(state.buffer->size(), length);
  body.append({static_cast<const char*>(state.buffer->data().data()), buffered});
  state.buffer->consume(buffered);
  ReadAhead ahead(state.stream->next_layer(), state.account->lease());
  std::array<char, kReadPiece> piece;
  while (body.size() < length) {
    const std::size_t want = std::min(piece.size(), length - body.size());
    const bool room = co_await make_room(state, body, want);
    if (!room) co_return std::unexpected(BodyError::failed);
    ahead.want(length - body.size() - want, length - std::min(length, body.reserved()));
    const BodyReadTimer timer(state);
    auto [error, n] =
        co_await state.stream->async_read_some(asio::buffer(piece.data(), want), kTuple);
    if (error) {
      state.failed = true;
      co_return std::unexpected(BodyError::failed);
    }
    state.progress = std::chrono::steady_clock::now();
    body.append({piece.data(), n});
  }
  state.complete = true;
  co_return body.finish();
}

// Reads the rest of the body through the parser, one piece at a time, into `body` (room made
// before each read) or nowhere. The error, when the body ended badly.
asio::awaitable<boost::system::error_code> read_parsed(BodyState& state, BodyBuffer* body) {
  Parser& parser = *state.parser;
  auto& target = parser.get().body();
  std::array<char, kReadPiece> piece;
  while (!parser.is_done()) {
    if (body != nullptr) {
      const bool room = co_await make_room(state, *body, piece.size());
      if (!room) co_return boost::system::errc::make_error_code(boost::system::errc::timed_out);
    }
    target.data = piece.data();
    target.size = piece.size();
    target.more = true;
    const BodyReadTimer timer(state);
    auto [error, n] = co_await http::async_read_some(*state.stream, *state.buffer, parser, kTuple);
    state.progress = std::chrono::steady_clock::now();
    if (body != nullptr) body->append({piece.data(), piece.size() - target.size});
    target.data = nullptr;
    target.size = 0;
    // A full piece is not an error: the loop hands the parser the next one.
    if (error && error != http::error::need_buffer) co_return error;
  }
  co_return boost::system::error_code();
}

asio::awaitable<std::expected<ReceivedBody, BodyError>> read_http1_body(
    std::shared_ptr<BodyState> state, std::size_t limit, BodyDeadline deadline) {
  Parser& parser = *state->parser;
  if (const auto length = parser.content_length(); length && *length > limit) {
    state->failed = true;
    co_return std::unexpected(BodyError::too_large);
  }
  parser.body_limit(limit);
  state->progress = std::chrono::steady_clock::now();
  state->deadline = deadline;
  if (state->expect_continue) {
    state->expect_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(*state->stream).expires_at(due(*state));
    auto [error, n] = co_await asio::async_write(*state->stream, asio::buffer(kContinue), kTuple);
    if (error) {
      state->failed = true;
      co_return std::unexpected(BodyError::failed);
    }
  }
  if (const auto length = parser.content_length(); length && !parser.chunked())
    co_return co_await read_sized_body(*state, static_cast<std::size_t>(*length));

  BodyBuffer body(state->account->lease(), limit);
  const auto error = co_await read_parsed(*state, &body);
  if (error) {
    state->failed = true;
    co_return std::unexpected(error == http::error::body_limit ? BodyError::too_large
                                                               : BodyError::failed);
  }
  co_return body.finish();
}

// Reads and drops the rest of a body the handler left unread, so the connection can carry
// the next request. False when the connection has to close instead.
asio::awaitable<bool> drain_body(BodyState& state) {
  Parser& parser = *state.parser;
  if (body_done(state)) co_return true;
  if (state.failed || state.expect_continue) co_return false;
  if (const auto length = parser.content_length(); length && *length > kDrainLimit) co_return false;
  parser.body_limit(kDrainLimit);
  state.progress = std::chrono::steady_clock::now();
  state.deadline.reset();
  const auto error = co_await read_parsed(state, nullptr);
  if (error) {
    state.malformed = framing_error(error) && error != http::error::body_limit;
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_response(TlsStream& stream, const Response& response, bool head,
                                     bool keep_alive) {
  http::response<http::string_body> message;
  message.version(11);
  message.result(response.status);
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  if (carries_content_length(response.status)) message.content_length(response.body.size());
  if (!head) message.body() = response.body;
  message.keep_alive(keep_alive);
  // One buffer for head and body: a TLS stream writes one buffer of a sequence per record,
  // so writing them apart costs a record and a packet more on every answer.
  std::string wire;
  http::response_serializer<http::string_body> serializer(message);
  boost::system::error_code error;
  while (!serializer.is_done()) {
    serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers))
        wire.append(static_cast<const char*>(buffer.data()), buffer.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
    if (error) co_return false;
  }
  beast::get_lowest_layer(stream).expires_after(scaled(kProgressTimeout));
  auto [write_error, n] = co_await asio::async_write(stream, asio::buffer(wire), kTuple);
  co_return !write_error;
}

asio::awaitable<void> linger(TlsStream& stream) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(kLingerTime);
  std::array<char, 65536> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes && std::chrono::steady_clock::now() < deadline) {
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [error, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (error) break;
    dropped += n;
  }
}

// Why no request head came.
enum class HeadError {
  none,
  too_large,  // past kMaxHeaderBytes
  malformed,
  no_room,  // the head budget has no room for the bytes that came
  gone,     // the connection ended or timed out
};

// Reads one request head into `parser`, its unparsed bytes counted in `held` as they arrive.
// Bytes after the head stay in `buffer`.
asio::awaitable<HeadError> read_head(TlsStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     HeadBudget::Lease& held) {
  for (;;) {
    if (!held.hold(buffer.size())) co_return HeadError::no_room;
    if (buffer.size() > 0) {
      boost::system::error_code error;
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (parser.is_header_done()) co_return HeadError::none;
      if (error == http::error::header_limit) co_return HeadError::too_large;
      if (error && error != http::error::need_more) co_return HeadError::malformed;
    }
    if (buffer.size() >= buffer.max_size()) co_return HeadError::too_large;
    const auto space = buffer.prepare(std::min(kReadPiece, buffer.max_size() - buffer.size()));
    auto [error, n] = co_await stream.async_read_some(space, kTuple);
    if (error) co_return HeadError::gone;
    buffer.commit(n);
  }
}

asio::awaitable<void> close_tls(TlsStream& stream) {
  // Best effort: a peer that does not answer the close_notify is cut after a short wait.
  beast::get_lowest_layer(stream).expires_after(scaled(kCloseWait));
  co_await stream.async_shutdown(kTuple);
  beast::get_lowest_layer(stream).close();
}

}  // namespace

Request make_request(const http::request_header<>& head) {
  Request request;
  request.method = std::string(head.method_string());
  split_target(head.target(), request.path, request.query);
  // Only the fields a route reads, each once: every reader takes a field's first value.
  for (const auto& field : head) {
    std::string name = lower_case(field.name_string());
    if (kept_header(name) &&
        std::ranges::none_of(request.headers, [&](const auto& kept) { return kept.first == name; }))
      request.headers.emplace_back(std::move(name), field.value());
  }
  return request;
}

asio::awaitable<void> serve_http1(std::shared_ptr<TlsStream> stream, RequestHandler handler,
                                  std::string initial, ConnectionAccounts accounts) {
  const auto& account = accounts.bodies;
  // Receives stay small but while a body is read with room for more (ReadAhead).
  stream->next_layer().set_receive_size(0);
  // The buffer holds one request head at most; a chunk-size line or trailers that grow past it
  // end the body.
  beast::flat_buffer buffer(kMaxHeaderBytes);
  asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial));
  buffer.commit(initial.size());
  const auto loop = co_await asio::this_coro::executor;
  const auto room = std::make_shared<Signal>(loop);
  // Room freed on any thread wakes the reader on this connection's loop.
  account->set_wake([weak = std::weak_ptr(room), loop] {
    asio::post(loop, [weak] {
      if (auto signal = weak.lock()) signal->notify();
    });
  });
  // A connection that gives way to a newcomer is closed, and a body waiting for room wakes to
  // see it.
  if (accounts.peer) {
    accounts.peer->on_evict(
        [weak_stream = std::weak_ptr(stream), weak_room = std::weak_ptr(room), loop] {
          asio::post(loop, [weak_stream, weak_room] {
            if (const auto evicted = weak_stream.lock()) beast::get_lowest_layer(*evicted).close();
            if (const auto signal = weak_room.lock()) signal->notify();
          });
        });
  }

  LoopTurn turn(loop, accounts.peer);
  for (bool first = true;; first = false) {
    // A head that must be read comes through the loop's queue, in a turn of its own; pipelined
    // requests already here take turns too, a few at a time when the connection has not
    // proved itself.
    if (buffer.size() == 0) {
      turn.restart();
    } else if (turn.spent()) {
      co_await turn.yield();
    }
    turn.started_request();
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    // The body limit is set when a handler reads the body, with the handler's own limit.
    parser.body_limit(boost::none);
    // The first head stays due when the first bytes were: 30 s after the handshake.
    if (!first) beast::get_lowest_layer(*stream).expires_after(scaled(kRequestHeadTimeout));
    HeadBudget::Lease held_head = accounts.heads->lease();
    const HeadError head_error = co_await read_head(*stream, buffer, parser, held_head);
    if (head_error != HeadError::none) {
      if (head_error == HeadError::too_large) {
        co_await write_response(*stream, Response::bare(431), false, false);
      } else if (head_error == HeadError::malformed) {
        co_await write_response(*stream, Response::bare(400), false, false);
      } else if (head_error == HeadError::no_room) {
        // Heads of other connections fill the budget; the client may try again later.
        co_await write_response(*stream, Response::bare(503), false, false);
      }
      co_await close_tls(*stream);
      co_return;
    }
    beast::get_lowest_layer(*stream).expires_never();
    const TransferFraming framing = transfer_framing(parser);
    if (framing == TransferFraming::refused) {
      co_await write_response(*stream, Response::bare(400), false, false);
      co_await close_tls(*stream);
      co_return;
    }

    Request request = make_request(parser.get());
    request.peer = accounts.peer;
    // The head is held once, in the request: the parser keeps only what it needs to read the
    // body, and the keep-alive answer is taken before its fields go.
    const bool head = request.method == "HEAD";
    const bool wants_keep_alive = parser.get().keep_alive();
    parser.get().clear();
    // A large head grew the read buffer; what follows it needs no more than a small one.
    if (buffer.capacity() > kReadPiece && buffer.size() <= kReadPiece) buffer.shrink_to_fit();
    std::size_t head_bytes = field_bytes(request.method, request.path) + request.query.size();
    for (const auto& [name, value] : request.headers) head_bytes += field_bytes(name, value);
    if (!held_head.hold(head_bytes)) {
      co_await write_response(*stream, Response::bare(503), head, false);
      co_await close_tls(*stream);
      co_return;
    }
    auto body = std::make_shared<BodyState>();
    body->stream = stream;
    body->buffer = &buffer;
    body->parser = &parser;
    body->account = account;
    body->room = room;
    body->expect_continue = expects_continue(request);
    if (!parser.is_done())
      // The handler runs in this connection's task, on its loop, when it asks for the body.
      request.body_source = [body](std::size_t limit, BodyDeadline deadline) {
        return read_http1_body(body, limit, deadline);
      };

    std::optional<Response> response = co_await run_handler(handler, request);
    request = Request();
    held_head = HeadBudget::Lease();
    if (!response) {
      co_await close_tls(*stream);
      co_return;
    }

    bool keep_alive = wants_keep_alive && framing == TransferFraming::sound;
    if (keep_alive) keep_alive = co_await drain_body(*body);
    // A body whose framing broke makes the request itself malformed, whatever the handler said.
    if (body->malformed) response = Response::bare(400);
    if (!co_await write_response(*stream, *response, head, keep_alive)) {
      beast::get_lowest_layer(*stream).close();
      co_return;
    }
    if (!keep_alive) {
      if (!body_done(*body)) co_await linger(*stream);
      co_await close_tls(*stream);
      co_return;
    }
  }
}

}  // namespace ostrevo::server
