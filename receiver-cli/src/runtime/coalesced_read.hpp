// One read at a time of something that requests need fresh (the device list with the open
// pairing sessions, the certificate), shared by every request that waits for it, each with a
// deadline of its own.
//
// A request says how fresh its read must be: one that begins after the request came, or one that
// begins once its owner's count of changes has reached a given number, which a read already
// running may do. A request that a running read does not serve is answered by the next one,
// which starts when the running one ends; any number of such requests share that one read. A
// request past its deadline stops waiting and leaves nothing behind; the read goes on and serves
// whoever comes next. Thread-safe.
#pragma once

#include "runtime/blocking.hpp"
#include "runtime/signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrevo::server {

template <class Value>
class CoalescedRead {
 public:
  // One read, off the event loops. `generation`: the highest count of changes asked for before
  // it began, which the value read reflects at least.
  using Read = std::function<Value(std::uint64_t generation)>;
  // Where reads run (a line of the store lane, the blocking pool): runs the job or drops it.
  using HandOver = std::function<void(std::unique_ptr<QueuedJob>)>;

  CoalescedRead(Read read, HandOver hand_over)
      : read_(std::move(read)), hand_over_(std::move(hand_over)) {}
  CoalescedRead(const CoalescedRead&) = delete;
  CoalescedRead& operator=(const CoalescedRead&) = delete;

  // The value of a read that began after this call, or (given `generation`) once the owner's
  // count of changes had reached it. nullopt when none ended by `deadline`, or when the read
  // found no place to run. `owner` holds this reader and whatever the reads touch; they hold it
  // weakly, so a read still queued when the owner goes does nothing.
  boost::asio::awaitable<std::optional<Value>> await_read(
      std::weak_ptr<const void> owner, std::optional<std::uint64_t> generation,
      std::chrono::steady_clock::time_point deadline);

  // Reads that ended (or were dropped) so far.
  std::uint64_t finished() const {
    const std::lock_guard lock(mutex_);
    return finished_;
  }
  // Requests waiting for a read.
  std::size_t waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  class Job;
  // Set once, by the read that answers the request.
  struct Answer {
    bool given = false;
    std::optional<Value> value;
  };
  struct Waiter {
    std::uint64_t read;  // the number of the read that answers it
    std::weak_ptr<Signal> signal;
    std::shared_ptr<Answer> answer;
    boost::asio::any_io_executor loop;  // where the signal lives
  };

  // Under mutex_: the number of the read that answers a request for `generation`; `start` says
  // whether the caller hands a new read over, outside the lock.
  std::uint64_t request_read(std::optional<std::uint64_t> generation, bool& start);
  void start_read(std::weak_ptr<const void> owner);
  void run_read(const std::weak_ptr<const void>& owner);
  // Answers the waiters of the reads ended so far with `value` (none: the read never ran), and
  // starts the next read when one was asked for meanwhile.
  void end_read(std::optional<Value> value, const std::weak_ptr<const void>& owner);

  const Read read_;
  const HandOver hand_over_;

  mutable std::mutex mutex_;
  bool reading_ = false;
  bool again_ = false;  // a request that the running read does not serve came: read once more
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::uint64_t asked_generation_ = 0;    // the highest generation asked for
  std::uint64_t running_generation_ = 0;  // asked_generation_ when the running read began
  std::vector<Waiter> waiting_;
};

template <class Value>
class CoalescedRead<Value>::Job : public QueuedJob {
 public:
  Job(CoalescedRead& reader, std::weak_ptr<const void> owner)
      : reader_(reader), owner_(std::move(owner)) {}
  void run() override {
    if (const auto alive = owner_.lock()) reader_.run_read(owner_);
  }
  void drop() override {
    if (const auto alive = owner_.lock()) reader_.end_read(std::nullopt, owner_);
  }

 private:
  CoalescedRead& reader_;  // lives as long as its owner
  std::weak_ptr<const void> owner_;
};

template <class Value>
boost::asio::awaitable<std::optional<Value>> CoalescedRead<Value>::await_read(
    std::weak_ptr<const void> owner, std::optional<std::uint64_t> generation,
    std::chrono::steady_clock::time_point deadline) {
  const auto loop = co_await boost::asio::this_coro::executor;
  auto woken = std::make_shared<Signal>(loop);
  auto answer = std::make_shared<Answer>();
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    waiting_.push_back({request_read(generation, start), woken, answer, loop});
  }
  if (start) start_read(std::move(owner));
  for (;;) {
    const bool notified = co_await woken->wait(deadline);
    const std::lock_guard lock(mutex_);
    if (answer->given) co_return std::move(answer->value);
    if (!notified) {
      // Past its deadline the request holds nothing here any more.
      std::erase_if(waiting_, [&](const Waiter& waiter) { return waiter.answer == answer; });
      co_return std::nullopt;
    }
  }
}

template <class Value>
std::uint64_t CoalescedRead<Value>::request_read(std::optional<std::uint64_t> generation,
                                                 bool& start) {
  if (generation) asked_generation_ = std::max(asked_generation_, *generation);
  start = !reading_;
  if (!reading_) {
    reading_ = true;
    running_generation_ = asked_generation_;
    return ++started_;
  }
  if (generation && running_generation_ >= *generation) return started_;
  // The running read may have begun before what the caller needs to see: the next one answers.
  again_ = true;
  return started_ + 1;
}

template <class Value>
void CoalescedRead<Value>::start_read(std::weak_ptr<const void> owner) {
  // Outside mutex_: a line without a place drops the job at once, which takes the lock.
  hand_over_(std::make_unique<Job>(*this, std::move(owner)));
}

template <class Value>
void CoalescedRead<Value>::run_read(const std::weak_ptr<const void>& owner) {
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    generation = running_generation_;
  }
  end_read(read_(generation), owner);
}

template <class Value>
void CoalescedRead<Value>::end_read(std::optional<Value> value,
                                    const std::weak_ptr<const void>& owner) {
  std::vector<Waiter> answered;
  bool again = false;
  {
    const std::lock_guard lock(mutex_);
    ++finished_;
    std::erase_if(waiting_, [&](Waiter& waiter) {
      if (waiter.read > finished_) return false;
      waiter.answer->given = true;
      waiter.answer->value = value;
      answered.push_back(std::move(waiter));
      return true;
    });
    again = std::exchange(again_, false);
    if (again) {
      ++started_;
      running_generation_ = asked_generation_;
    } else {
      reading_ = false;
    }
  }
  if (again) start_read(owner);
  // Each request takes its answer on its own loop.
  for (const auto& waiter : answered)
    boost::asio::post(waiter.loop, [signal = waiter.signal] {
      if (const auto woken = signal.lock()) woken->notify();
    });
}

}  // namespace ostrevo::server
