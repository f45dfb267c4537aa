#include "transport/http2_connection.hpp"

#include "http/headers.hpp"
#include "runtime/signal.hpp"
#include "transport/body_budget.hpp"
#include "transport/http2_session.hpp"
#include "transport/limits.hpp"
#include "transport/loop_turn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <span>

namespace ostrevo::server {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteChunk = 64 * 1024;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<TlsStream> stream, RequestHandler handler,
                  asio::any_io_executor loop, ConnectionAccounts accounts)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        loop_(std::move(loop)),
        account_(std::move(accounts.bodies)),
        peer_(std::move(accounts.peer)),
        session_(account_, std::move(accounts.heads)),
        turn_(loop_, peer_),
        writable_(loop_),
        handler_done_(loop_),
        writer_done_(loop_),
        watchdog_(loop_) {}

  asio::awaitable<void> run(std::string initial) {
    auto self = shared_from_this();
    // Room freed in the body budget by another connection, or by a handler on another thread.
    account_->set_wake([weak = weak_from_this(), loop = loop_] {
      asio::post(loop, [weak] {
        if (auto connection = weak.lock()) connection->room_freed();
      });
    });
    beast::get_lowest_layer(*stream_).expires_never();
    asio::co_spawn(loop_, writer(self), asio::detached);
    asio::co_spawn(loop_, watch(self), asio::detached);
    bool open = co_await take_in(initial);
    std::array<char, 16384> buffer;
    while (open && session_.want_read()) {
      while (running_handlers_ >= kMaxHandlersPerConnection) co_await handler_done_.wait();
      auto [error, n] = co_await stream_->async_read_some(asio::buffer(buffer), kTuple);
      if (error) break;
      // What a read brought is a new turn, for which a connection that has not proved itself
      // waits in its loop's line like any other turn of its.
      if (turn_.waits()) {
        co_await turn_.yield();
      } else {
        turn_.restart();
      }
      open = co_await take_in({buffer.data(), n});
    }
    closed_ = true;
    account_->set_wake(nullptr);
    session_.close_all();
    writable_.notify();
    watchdog_.cancel();
    while (!writer_finished_) co_await writer_done_.wait();
    beast::get_lowest_layer(*stream_).close();
  }

 private:
  // Feeds what one read brought to the session and starts the requests it completes, in turns
  // (loop_turn.hpp): a connection that has not proved itself yields the loop after a slice of
  // the bytes or a few requests, and the rest waits for its next turn.
  asio::awaitable<bool> take_in(std::span<const char> bytes) {
    for (;;) {
      while (!unstarted_.empty()) {
        if (turn_.spent()) co_await turn_.yield();
        auto stream = std::move(unstarted_.front());
        unstarted_.pop_front();
        // Reset by the client while it waited for its turn.
        if (stream->closed || writer_finished_) continue;
        turn_.started_request();
        start_request(std::move(stream));
      }
      if (bytes.empty()) co_return true;
      if (turn_.spent()) co_await turn_.yield();
      const std::size_t slice = turn_.bytes_for(bytes.size());
      turn_.took_bytes(slice);
      if (!received(bytes.data(), slice)) co_return false;
      bytes = bytes.subspan(slice);
    }
  }

  bool received(const char* data, std::size_t size) {
    const bool header_block_open = session_.header_block_started().has_value();
    if (!session_.receive({reinterpret_cast<const std::uint8_t*>(data), size})) return false;
    for (auto& stream : session_.take_ready()) unstarted_.push_back(std::move(stream));
    noticed_progress();
    // A header block that just began has a deadline sooner than the watchdog's next look.
    if (!header_block_open && session_.header_block_started()) watchdog_.cancel();
    // Most reads only add to bodies being collected; the writer wakes when there is
    // something to send, or to end the connection.
    if (session_.want_write() || !session_.want_read()) writable_.notify();
    return true;
  }

  void noticed_progress() {
    if (session_.progress() == seen_progress_) return;
    seen_progress_ = session_.progress();
    last_progress_ = std::chrono::steady_clock::now();
  }

  void room_freed() {
    if (closed_) return;
    session_.grant_waiting();
    if (session_.want_write()) writable_.notify();
  }

  // The request head moves out of the stream here, with its share of the head budget, into the
  // request that the handler holds: the head is held once, and only as long as it is needed.
  // The handler is a task of its own on this connection's loop: while it awaits its store and
  // file work on the blocking pool, the reader goes on serving the connection's other streams.
  void start_request(std::shared_ptr<Http2Stream> stream) {
    ++running_handlers_;
    first_request_ = true;
    Request request;
    request.method = stream->method;
    split_target(stream->target, request.path, request.query);
    request.headers = std::move(stream->headers);
    request.peer = peer_;
    stream->target.clear();
    if (!stream->remote_closed || stream->body.size() > 0)
      request.body_source = [self = shared_from_this(), stream](std::size_t limit,
                                                                BodyTerms terms) {
        return self->read_body(stream, limit, terms);
      };
    auto head = std::move(stream->head);
    asio::co_spawn(
        loop_, handle(shared_from_this(), std::move(stream), std::move(request), std::move(head)),
        asio::detached);
  }

  static asio::awaitable<void> handle(std::shared_ptr<Http2Connection> self,
                                      std::shared_ptr<Http2Stream> stream, Request request,
                                      HeadBudget::Lease head) {
    std::optional<Response> response = co_await run_handler(self->handler_, request);
    request = Request();
    // On a connection that has not proved itself, the head's lease goes back to the stream to
    // count the answer while it waits for the client's window: answers nobody reads share the
    // head budget.
    if (!self->peer_ || !self->peer_->paired()) stream->head = std::move(head);
    head = HeadBudget::Lease();
    // Later, not inside the reader's turn, which may have started this handler and still be
    // taking streams from the session.
    asio::post(self->loop_, [self, stream, response = std::move(response)]() mutable {
      if (response) {
        self->session_.submit_response(*stream, std::move(*response));
      } else {
        self->session_.reset(*stream, NGHTTP2_INTERNAL_ERROR);
      }
      self->noticed_progress();
      --self->running_handlers_;
      self->handler_done_.notify();
      self->writable_.notify();
    });
  }

  // Collects the whole body, which the session appends as it arrives while it opens the
  // stream's window as far as the body budget allows. The reader wakes only when the body is
  // complete, over the limit or the stream is gone, or to check that data still flows. A
  // stream that waits for room makes no progress either: past the limit it is reset and its
  // room goes back, so room is held only by streams whose data flows. A body still incomplete
  // at its deadline ends the same way.
  asio::awaitable<std::expected<ReceivedBody, BodyError>> read_body(
      std::shared_ptr<Http2Stream> stream, std::size_t limit, BodyTerms terms) {
    const BodyDeadline& deadline = terms.deadline;
    auto wake = std::make_shared<Signal>(loop_);
    stream->on_change = [weak = std::weak_ptr(wake)] {
      if (auto signal = weak.lock()) signal->notify();
    };
    session_.collect(*stream, limit, terms.keyless);
    if (session_.want_write()) writable_.notify();
    std::expected<ReceivedBody, BodyError> result = std::unexpected(BodyError::failed);
    std::size_t seen = stream->body.size();
    auto check_at = std::chrono::steady_clock::now() + scaled(kProgressTimeout);
    for (;;) {
      if (stream->too_large) {
        result = std::unexpected(BodyError::too_large);
        break;
      }
      if (stream->remote_closed) {
        result = stream->body.finish();
        break;
      }
      if (stream->closed || closed_) break;
      auto until = deadline ? std::min(check_at, *deadline) : check_at;
      // Room frees with a wake; a holder that stalls meanwhile wakes nobody, so a stream that
      // waits for room asks again once a stall could have shown.
      if (stream->waiting_for_room) until = std::min(until, stream->body.retry_at());
      const bool woken = co_await wake->wait(until);
      if (woken) continue;
      const auto now = std::chrono::steady_clock::now();
      const bool late = deadline && now >= *deadline;
      if (!late && now < check_at) {
        room_freed();
        continue;
      }
      if ((late || stream->body.size() == seen) && !stream->remote_closed && !stream->closed) {
        session_.reset(*stream, NGHTTP2_CANCEL);
        writable_.notify();
        break;
      }
      seen = stream->body.size();
      check_at = now + scaled(kProgressTimeout);
    }
    stream->on_change = nullptr;
    stream->collecting = false;
    stream->waiting_for_room = false;
    stream->body.clear();
    if (session_.want_write()) writable_.notify();
    co_return result;
  }

  static asio::awaitable<void> writer(std::shared_ptr<Http2Connection> self) {
    std::string out;
    for (;;) {
      out.clear();
      if (!self->session_.produce(out, kWriteChunk)) break;
      self->noticed_progress();
      if (out.empty()) {
        if (self->closed_ || (!self->session_.want_read() && !self->session_.want_write())) break;
        co_await self->writable_.wait();
        continue;
      }
      // The stream's own timers stay off: they would also bound the reader, which may
      // rightly wait for minutes while handlers work. The watchdog bounds the write instead.
      self->write_started_ = std::chrono::steady_clock::now();
      self->writing_ = true;
      auto [error, n] = co_await asio::async_write(*self->stream_, asio::buffer(out), kTuple);
      self->writing_ = false;
      if (error) break;
    }
    // Ends the reader too, which may still wait for bytes that will never be read.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*self->stream_).socket().cancel(ignored);
    self->writer_finished_ = true;
    self->writer_done_.notify();
  }

  // Ends what lingers past its limit: a write the client does not read, a header block it
  // does not finish, responses its window keeps shut, a connection without request progress.
  // Sleeps until the earliest deadline; a header block that begins wakes it early.
  static asio::awaitable<void> watch(std::shared_ptr<Http2Connection> self) {
    const auto progress_limit = scaled(kProgressTimeout);
    const auto head_limit = scaled(kRequestHeadTimeout);
    while (!self->closed_) {
      const auto now = std::chrono::steady_clock::now();
      if (self->writing_ && now - self->write_started_ >= progress_limit) {
        // The client stopped reading; nothing more can be delivered.
        boost::system::error_code ignored;
        beast::get_lowest_layer(*self->stream_).socket().close(ignored);
        break;
      }
      const auto header_block = self->session_.header_block_started();
      if (header_block && now - *header_block >= head_limit) {
        self->end();
        break;
      }
      const auto stalled = self->session_.reset_stalled_responses(now - progress_limit);
      if (self->session_.want_write()) self->writable_.notify();
      // Until its first request the connection is held to the request-head limit.
      const auto idle_limit = self->first_request_ ? scaled(kHttp2IdleTimeout) : head_limit;
      const bool idle =
          self->running_handlers_ == 0 && !self->session_.has_open_streams() && !header_block;
      if (idle && now - self->last_progress_ >= idle_limit) {
        self->end();
        break;
      }

      auto next = now + std::min(progress_limit, head_limit);
      if (self->writing_) next = std::min(next, self->write_started_ + progress_limit);
      if (header_block) next = std::min(next, *header_block + head_limit);
      if (stalled.oldest) next = std::min(next, *stalled.oldest + progress_limit);
      if (idle) next = std::min(next, self->last_progress_ + idle_limit);
      if (stalled.reset > 0) next = std::min(next, now + scaled(kResetRecheck));
      self->watchdog_.expires_at(next);
      co_await self->watchdog_.async_wait(kTuple);
    }
  }

  // GOAWAY, and the connection closes once it is written.
  void end() {
    session_.terminate();
    writable_.notify();
  }

  std::shared_ptr<TlsStream> stream_;
  RequestHandler handler_;
  asio::any_io_executor loop_;
  std::shared_ptr<BodyBudget::Account> account_;
  std::shared_ptr<Peer> peer_;
  Http2Session session_;
  LoopTurn turn_;
  // Streams whose request head is complete, waiting for the connection's next turn.
  std::deque<std::shared_ptr<Http2Stream>> unstarted_;
  Signal writable_;
  Signal handler_done_;
  Signal writer_done_;
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  std::uint64_t seen_progress_ = 0;
  bool first_request_ = false;
  std::chrono::steady_clock::time_point write_started_;
  bool writing_ = false;
  std::size_t running_handlers_ = 0;
  bool closed_ = false;
  bool writer_finished_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<TlsStream> stream, RequestHandler handler,
                                  std::string initial, ConnectionAccounts accounts) {
  // Everything of the connection, its request tasks included, runs on its loop.
  const auto loop = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Http2Connection>(std::move(stream), std::move(handler), loop,
                                                      std::move(accounts));
  co_await connection->run(std::move(initial));
}

}  // namespace ostrevo::server
