// The wake-up signal of a connection's tasks: a task waits on it until another task of the same
// loop notifies it or a deadline passes. Everything of a connection runs on its loop, one
// thread, so a waiter checks its condition and starts waiting in one step; a wake from another
// thread (room freed in a budget) is posted to the loop first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrevo::server {

class Signal {
 public:
  using TimePoint = boost::asio::steady_timer::time_point;

  explicit Signal(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Waits until notify() or `deadline`; true when notified. A notify() that came while nobody
  // waited ends the next wait at once, so a wake between a check and its wait is not lost.
  boost::asio::awaitable<bool> wait(TimePoint deadline = TimePoint::max()) {
    if (!notified_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // The timer may have expired just as it was cancelled: the flag says which came first.
    const bool notified = notified_;
    notified_ = false;
    co_return notified;
  }

  void notify() {
    notified_ = true;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace ostrevo::server
