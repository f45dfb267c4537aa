// The service's runtime: one event loop per processor, each run by one thread, and a bounded
// pool of threads for blocking work (disk and database steps), which no event loop ever waits
// on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace ostrevo::server {

class Runtime;

// A connection's place on one event loop: it runs there from accept to close, and counts
// there until this is dropped.
class LoopLease {
 public:
  LoopLease(LoopLease&& other) noexcept
      : executor_(other.executor_), count_(std::exchange(other.count_, nullptr)) {}
  LoopLease& operator=(LoopLease&&) = delete;
  ~LoopLease();

  boost::asio::io_context::executor_type executor() const { return executor_; }

 private:
  friend class Runtime;
  LoopLease(boost::asio::io_context::executor_type executor, std::atomic<std::size_t>& count)
      : executor_(executor), count_(&count) {}

  boost::asio::io_context::executor_type executor_;
  std::atomic<std::size_t>* count_;
};

class Runtime {
 public:
  // Starts `loops` event loops, every one but the first on a thread of its own (the first is
  // run by the caller of run()), the blocking pool of `blocking_threads` threads and the store
  // lane. Throws when a thread cannot be started.
  Runtime(std::size_t loops, std::size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the loops and joins every thread; blocking jobs already queued run to their end, and
  // what the loops still hold is dropped.
  ~Runtime();

  // The processors this process may run on, at least one.
  static std::size_t available_processors();

  // The loop of the service's start-up and of the accept loop.
  boost::asio::io_context& main_loop() { return *loops_.front()->context; }

  // The loop for a new connection: the one serving the fewest connections.
  LoopLease place_connection();

  // Where blocking jobs run (see run_blocking).
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  // The thread of the store lane (runtime/store_lane.hpp), which runs the jobs that only call
  // the store one at a time, in the order the lane gives them. SQLite lets one writer in at a
  // time anyway; a writer queued there waits in line, where one turned away by SQLite sleeps in
  // its busy handler (1 ms, then longer) while the lock may already be free, and readers that
  // overlap a commit are turned away the same way. Its own thread keeps the lane going while
  // every thread of the pool waits on a stalled disk.
  boost::asio::any_io_executor store_lane() { return store_lane_.get_executor(); }

  // Runs the main loop on the calling thread until stop().
  void run();
  // Stops every loop; run() returns. Thread-safe.
  void stop();

 private:
  // An io_context that can drop its pending work before its memory goes: work of one loop may
  // hold objects of another (the socket of the next connection, the item locks), so every loop
  // drops its work before any loop is destroyed.
  class LoopContext : public boost::asio::io_context {
   public:
    using io_context::io_context;
    using io_context::shutdown;
  };
  struct Loop {
    std::unique_ptr<LoopContext> context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running;
    std::atomic<std::size_t> connections{0};
  };

  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool store_lane_{1};
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ostrevo::server
