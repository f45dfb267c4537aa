// A connection's turn on its event loop. A connection that has not carried a paired device's
// request, while it shares its loop, gets a bounded turn (limits.hpp: kUnprovenTurnBytes,
// kUnprovenTurnRequests) and then waits in its loop's line of such turns, which the loop serves
// one turn at a time, each from the back of the loop's queue. Whatever else the loop has queued
// (a phone's read, the results of its store steps, its answers) thus waits behind at most one
// turn of a flood at each step, where behind a turn of every flood connection of the loop it
// waited some 6 ms a step, and a signed request takes seven such steps. A paired device's
// connection takes whatever one read brought in one turn, and so does a connection alone on its
// loop, which has nobody to wait for it.
#pragma once

#include "http/peer.hpp"
#include "transport/limits.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace ostrevo::server {

// The line of a loop's connections that have not proved themselves and wait for a turn. It
// belongs to the loop's context, which drops the turns still waiting when it shuts down. Used on
// its loop's thread only.
class UnprovenTurns : public boost::asio::execution_context::service {
 public:
  using key_type = UnprovenTurns;
  static inline boost::asio::execution_context::id id;

  explicit UnprovenTurns(boost::asio::execution_context& context) : service(context) {}

  static UnprovenTurns& of(const boost::asio::any_io_executor& loop) {
    return boost::asio::use_service<UnprovenTurns>(
        boost::asio::query(loop, boost::asio::execution::context));
  }

  // Resumes the caller at its turn, on `loop`.
  boost::asio::awaitable<void> wait(boost::asio::any_io_executor loop) {
    auto queue = [this, &loop](auto resume) {
      waiting_.emplace_back(std::move(resume));
      if (!serving_) {
        serving_ = true;
        boost::asio::post(loop, [this, loop] { serve(loop); });
      }
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        std::move(queue), boost::asio::use_awaitable);
  }

 private:
  void shutdown() override { std::exchange(waiting_, {}).clear(); }

  // One turn, then the next from the back of the queue, behind what the turn and others queued.
  void serve(const boost::asio::any_io_executor& loop) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    if (waiting_.empty()) {
      serving_ = false;
    } else {
      boost::asio::post(loop, [this, loop] { serve(loop); });
    }
    boost::asio::dispatch(std::move(next));
  }

  std::deque<boost::asio::any_completion_handler<void()>> waiting_;
  bool serving_ = false;
};

class LoopTurn {
 public:
  // Made on the connection's loop, whose connections it counts until it is gone.
  LoopTurn(boost::asio::any_io_executor loop, std::shared_ptr<Peer> peer)
      : loop_(std::move(loop)),
        line_(UnprovenTurns::of(loop_)),
        peer_(std::move(peer)),
        sharing_(loop_connections()) {
    sharing_->fetch_add(1, std::memory_order_relaxed);
  }
  ~LoopTurn() { sharing_->fetch_sub(1, std::memory_order_relaxed); }
  LoopTurn(const LoopTurn&) = delete;
  LoopTurn& operator=(const LoopTurn&) = delete;

  // A new turn, for a connection that need not wait for it (see waits()).
  void restart() { bytes_ = requests_ = 0; }
  // Whether the connection waits in its loop's line for each turn.
  bool waits() const { return bounded(); }

  // How many of `available` bytes the turn may still take.
  std::size_t bytes_for(std::size_t available) const {
    if (!bounded()) return available;
    return std::min(available, kUnprovenTurnBytes - std::min(bytes_, kUnprovenTurnBytes));
  }
  void took_bytes(std::size_t n) { bytes_ += n; }
  void started_request() { ++requests_; }

  // Whether the connection has had its share of this turn.
  bool spent() const {
    return bounded() && (bytes_ >= kUnprovenTurnBytes || requests_ >= kUnprovenTurnRequests);
  }

  // Waits in the loop's line while the loop's other work runs; a new turn begins after it.
  boost::asio::awaitable<void> yield() {
    co_await line_.wait(loop_);
    restart();
  }

 private:
  bool bounded() const {
    return (peer_ == nullptr || !peer_->paired()) && sharing_->load(std::memory_order_relaxed) > 1;
  }

  // The connections on the calling thread's loop (each loop runs on one thread). Shared, so a
  // connection let go elsewhere still counts itself out.
  static std::shared_ptr<std::atomic<std::size_t>> loop_connections() {
    thread_local const auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return count;
  }

  boost::asio::any_io_executor loop_;
  UnprovenTurns& line_;
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<std::atomic<std::size_t>> sharing_;
  std::size_t bytes_ = 0;
  std::size_t requests_ = 0;
};

}  // namespace ostrevo::server
