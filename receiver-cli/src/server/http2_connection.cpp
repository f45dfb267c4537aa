#include "server/http2_session.hpp"
#include "server/limits.hpp"
#include "server/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>

namespace ostrevo::server {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteChunk = 64 * 1024;

// A timer used as a wake-up signal: waiters wait on it, cancel() wakes them. Everything runs
// on the connection's strand, so a waiter checks its condition and starts waiting in one step.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kTuple);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

std::optional<std::size_t> declared_length(const Http2Stream& stream) {
  for (const auto& [name, value] : stream.headers) {
    if (name != "content-length") continue;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<TlsStream> stream, RequestHandler handler,
                  asio::any_io_executor strand, asio::any_io_executor pool)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        strand_(std::move(strand)),
        pool_(std::move(pool)),
        writable_(strand_),
        handler_done_(strand_),
        writer_done_(strand_),
        idle_timer_(strand_) {}

  asio::awaitable<void> run(std::string initial) {
    auto self = shared_from_this();
    beast::get_lowest_layer(*stream_).expires_never();
    asio::co_spawn(strand_, writer(self), asio::detached);
    asio::co_spawn(strand_, watch_idle(self), asio::detached);
    bool open = initial.empty() || received(initial.data(), initial.size());
    std::array<char, 16384> buffer;
    while (open && session_.want_read()) {
      while (running_handlers_ >= kMaxHandlersPerConnection) co_await handler_done_.wait();
      auto [error, n] = co_await stream_->async_read_some(asio::buffer(buffer), kTuple);
      if (error) break;
      last_activity_ = std::chrono::steady_clock::now();
      open = received(buffer.data(), n);
    }
    closed_ = true;
    session_.close_all();
    writable_.notify();
    idle_timer_.cancel();
    while (!writer_finished_) co_await writer_done_.wait();
    beast::get_lowest_layer(*stream_).close();
  }

 private:
  bool received(const char* data, std::size_t size) {
    if (!session_.receive({reinterpret_cast<const std::uint8_t*>(data), size})) return false;
    for (auto& stream : session_.take_ready()) start_request(std::move(stream));
    // Most reads only add to bodies being collected; the writer wakes when there is
    // something to send, or to end the connection.
    if (session_.want_write() || !session_.want_read()) writable_.notify();
    return true;
  }

  // Runs on the strand: the request is copied out of the stream here, since the session
  // keeps changing the stream (its data, its state) while the handler runs elsewhere.
  void start_request(std::shared_ptr<Http2Stream> stream) {
    ++running_handlers_;
    Request request;
    request.method = stream->method;
    split_target(stream->target, request.path, request.query);
    request.headers = stream->headers;
    if (!stream->remote_closed || !stream->pending.empty())
      request.body_source = [self = shared_from_this(), stream](std::size_t limit) {
        return asio::co_spawn(self->strand_, self->read_body(stream, limit), asio::use_awaitable);
      };
    asio::co_spawn(pool_, handle(shared_from_this(), std::move(stream), std::move(request)),
                   asio::detached);
  }

  static asio::awaitable<void> handle(std::shared_ptr<Http2Connection> self,
                                      std::shared_ptr<Http2Stream> stream, Request request) {
    std::optional<Response> response;
    try {
      response = co_await self->handler_(request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::fflush(stderr);
    }
    request.body_source = nullptr;
    asio::post(self->strand_, [self, stream, response = std::move(response)]() mutable {
      if (response) {
        self->session_.submit_response(*stream, std::move(*response));
      } else {
        self->session_.reset(*stream, NGHTTP2_INTERNAL_ERROR);
      }
      --self->running_handlers_;
      self->handler_done_.notify();
      self->writable_.notify();
    });
  }

  // Runs on the strand: collects the whole body, which the session appends as it arrives
  // while keeping the stream's window open. The reader wakes only when the body is complete,
  // over the limit or the stream is gone, or to check that data still flows.
  asio::awaitable<std::expected<Body, BodyError>> read_body(std::shared_ptr<Http2Stream> stream,
                                                            std::size_t limit) {
    auto wake = std::make_shared<asio::steady_timer>(strand_);
    stream->on_change = [weak = std::weak_ptr(wake)] {
      if (auto timer = weak.lock()) timer->cancel();
    };
    // A declared length within the limit is reserved at once, so the buffer never grows by
    // doubling to twice the body.
    if (const auto length = declared_length(*stream); length && *length <= limit)
      stream->body.reserve(*length);
    session_.collect(*stream, limit);
    if (session_.want_write()) writable_.notify();
    std::expected<Body, BodyError> result = std::unexpected(BodyError::failed);
    std::size_t seen = stream->body.size();
    for (;;) {
      if (stream->too_large) {
        result = std::unexpected(BodyError::too_large);
        break;
      }
      if (stream->remote_closed) {
        result = std::make_shared<const std::string>(std::move(stream->body));
        break;
      }
      if (stream->closed || closed_) break;
      wake->expires_after(kProgressTimeout);
      auto [error] = co_await wake->async_wait(kTuple);
      if (error) continue;
      if (stream->body.size() == seen && !stream->remote_closed && !stream->closed) {
        session_.reset(*stream, NGHTTP2_CANCEL);
        writable_.notify();
        break;
      }
      seen = stream->body.size();
    }
    stream->on_change = nullptr;
    stream->collecting = false;
    std::string().swap(stream->body);
    co_return result;
  }

  static asio::awaitable<void> writer(std::shared_ptr<Http2Connection> self) {
    std::string out;
    for (;;) {
      out.clear();
      if (!self->session_.produce(out, kWriteChunk)) break;
      if (out.empty()) {
        if (self->closed_ || (!self->session_.want_read() && !self->session_.want_write())) break;
        co_await self->writable_.wait();
        continue;
      }
      // The stream's own timers stay off: they would also bound the reader, which may
      // rightly wait for minutes while handlers work. watch_idle bounds the write instead.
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

  static asio::awaitable<void> watch_idle(std::shared_ptr<Http2Connection> self) {
    while (!self->closed_) {
      self->idle_timer_.expires_after(kHttp2IdleTimeout / 4);
      auto [error] = co_await self->idle_timer_.async_wait(kTuple);
      if (error || self->closed_) break;
      const auto now = std::chrono::steady_clock::now();
      if (self->writing_ && now - self->write_started_ >= kProgressTimeout) {
        // The client stopped reading; nothing more can be delivered.
        boost::system::error_code ignored;
        beast::get_lowest_layer(*self->stream_).socket().close(ignored);
        break;
      }
      const auto quiet = now - self->last_activity_;
      if (self->running_handlers_ == 0 && !self->session_.has_open_streams() &&
          quiet >= kHttp2IdleTimeout) {
        self->session_.terminate();
        self->writable_.notify();
        break;
      }
    }
  }

  std::shared_ptr<TlsStream> stream_;
  RequestHandler handler_;
  asio::any_io_executor strand_;
  asio::any_io_executor pool_;
  Http2Session session_;
  Signal writable_;
  Signal handler_done_;
  Signal writer_done_;
  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point write_started_;
  bool writing_ = false;
  std::size_t running_handlers_ = 0;
  bool closed_ = false;
  bool writer_finished_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<TlsStream> stream, RequestHandler handler,
                                  std::string initial) {
  const auto strand = co_await asio::this_coro::executor;
  auto pool = asio::any_io_executor(stream->get_executor());
  // Handlers run on the runtime's threads, not on this connection's strand.
  if (auto* wrapped = pool.target<asio::strand<asio::io_context::executor_type>>())
    pool = wrapped->get_inner_executor();
  else if (auto* connection = pool.target<ConnectionStrand>())
    // Handlers may run in parallel: starting one wakes an idle worker.
    pool = asio::require(connection->get_inner_executor(), asio::execution::relationship.fork);
  auto connection =
      std::make_shared<Http2Connection>(std::move(stream), std::move(handler), strand, pool);
  co_await connection->run(std::move(initial));
}

}  // namespace ostrevo::server
