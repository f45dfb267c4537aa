// The store lane: jobs that only call the store run here one at a time, on an executor of their
// own, in an order that serves paired devices first. SQLite lets one writer in at a time anyway;
// a writer queued here waits in line, where one turned away by SQLite sleeps in its busy handler
// while the lock may already be free.
//
// Two lines feed it. Jobs of requests whose signature checked out against a paired device's key
// wait in the paired line, first come first served, and always go next: a paired job waits
// behind at most the one job already running. Jobs that need no key (pairing attempts, reads of
// the device list) wait in the keyless line, which is served only when the paired line is empty,
// one job per peer address in turn, so that a busy address does not make a quiet one wait behind
// all of its jobs. When the keyless line is full, the address holding the most places yields
// its newest job to a newcomer from an address that holds fewer: a flood from a few dozen
// addresses cannot keep another address out. A job that finds no place, or yields it, is not run.
// Thread-safe.
#pragma once

#include "runtime/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace ostrevo::server {

class StoreLane : public std::enable_shared_from_this<StoreLane> {
 public:
  using Entry = QueuedJob;

  StoreLane(boost::asio::any_io_executor executor, std::size_t paired_places,
            std::size_t keyless_places);
  StoreLane(const StoreLane&) = delete;
  StoreLane& operator=(const StoreLane&) = delete;

  // Queues a job in the paired line, or, given the peer's address, in the keyless line. A job
  // that finds no place is dropped at once.
  void push(const std::optional<boost::asio::ip::address>& keyless_peer,
            std::unique_ptr<Entry> entry);

  // Jobs waiting in each line.
  std::size_t paired_waiting() const;
  std::size_t keyless_waiting() const;

 private:
  struct Turn {
    std::deque<std::unique_ptr<Entry>> entries;
    std::uint64_t newest = 0;  // arrival number of the last entry
  };

  // Under mutex_: the job that goes next, if any.
  std::unique_ptr<Entry> next();
  // Under mutex_: starts the pump unless it runs.
  void schedule();
  void pump();
  // Under mutex_: makes room in the full keyless line for a job of `turn`; the job that yields.
  std::unique_ptr<Entry> yield_for(const Turn& turn);

  const boost::asio::any_io_executor executor_;
  const std::size_t paired_places_;
  const std::size_t keyless_places_;

  mutable std::mutex mutex_;
  bool pumping_ = false;
  std::deque<std::unique_ptr<Entry>> paired_;
  std::unordered_map<boost::asio::ip::address, Turn> keyless_;
  std::deque<boost::asio::ip::address> turns_;  // addresses with waiting jobs, in serving order
  std::size_t keyless_waiting_ = 0;
  std::uint64_t arrivals_ = 0;
};

// Runs `job` on the lane, in the paired line or, given the peer's address, in the keyless one, as
// await_job does: nullopt when the job found no place or yielded it, and never ran.
template <class Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_on_lane(
    StoreLane& lane, std::optional<boost::asio::ip::address> keyless_peer, Job job) {
  auto push = [&lane, &keyless_peer](std::unique_ptr<QueuedJob> queued) {
    lane.push(keyless_peer, std::move(queued));
  };
  co_return co_await await_job(std::move(job), std::move(push));
}

}  // namespace ostrevo::server
