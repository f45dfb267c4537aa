// A connection's turn on its event loop. Every connection of a loop takes turns with the others
// through the loop's queue; a connection that has not carried a paired device's request gets a
// bounded turn (limits.hpp: kUnprovenTurnBytes, kUnprovenTurnRequests) and then goes to the back
// of the queue, so a flood's reads never keep a phone's requests waiting for long. A paired
// device's connection takes whatever one read brought in one turn, and so does a connection
// alone on its loop, which has nobody to wait for it.
#pragma once

#include "http/peer.hpp"
#include "transport/limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace ostrevo::server {

class LoopTurn {
 public:
  // Made on the connection's loop, whose connections it counts until it is gone.
  LoopTurn(boost::asio::any_io_executor loop, std::shared_ptr<Peer> peer)
      : loop_(std::move(loop)), peer_(std::move(peer)), sharing_(loop_connections()) {
    sharing_->fetch_add(1, std::memory_order_relaxed);
  }
  ~LoopTurn() { sharing_->fetch_sub(1, std::memory_order_relaxed); }
  LoopTurn(const LoopTurn&) = delete;
  LoopTurn& operator=(const LoopTurn&) = delete;

  // A read's completion came through the queue: a new turn.
  void restart() { bytes_ = requests_ = 0; }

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

  // Lets the work queued on the loop run first; a new turn begins after it.
  boost::asio::awaitable<void> yield() {
    co_await boost::asio::post(loop_, boost::asio::use_awaitable);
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
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<std::atomic<std::size_t>> sharing_;
  std::size_t bytes_ = 0;
  std::size_t requests_ = 0;
};

}  // namespace ostrevo::server
