// Awaiting a blocking job (file work, store calls) from a request's task without holding up the
// task's event loop.
#pragma once

#include "runtime/bounded_count.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrevo::server {

// Runs `job` on `pool` (the runtime's blocking pool) and resumes the awaiting task on its own
// executor with the job's result, or rethrows what the job threw. The job owns everything it
// uses (capture by value or shared ownership): once started it runs to its end even when
// nobody waits for its result any more, so a step that must not stop halfway is one job.
// Name the job before passing it: GCC 12 destroys a lambda (or any aggregate) made inside a
// co_await expression twice.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(boost::asio::any_io_executor pool,
                                                                Job job) {
  using Result = std::invoke_result_t<Job&>;
  struct Outcome {
    std::optional<Result> value;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  auto start = [&pool, &job, outcome](auto resume) {
    // Keeps the task's loop from running out of work while the job runs elsewhere.
    auto loop = boost::asio::make_work_guard(boost::asio::get_associated_executor(resume));
    boost::asio::post(pool, [job = std::move(job), outcome, resume = std::move(resume),
                             loop = std::move(loop)]() mutable {
      try {
        outcome->value.emplace(job());
      } catch (...) {
        outcome->failure = std::current_exception();
      }
      const auto executor = loop.get_executor();
      boost::asio::dispatch(executor, std::move(resume));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      std::move(start), boost::asio::use_awaitable);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  co_return std::move(*outcome->value);
}

// An executor for blocking jobs (the blocking pool, the store lane) with a bounded line: at most
// `capacity` jobs wait for it or run on it at once. Copies share the line. Thread-safe.
class JobLine {
 public:
  class Place;

  // A line that takes no job, until one is assigned.
  JobLine() : line_(std::make_shared<Line>(0)) {}
  JobLine(boost::asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), line_(std::make_shared<Line>(capacity)) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }
  // A place for one job, or none when the line is full.
  std::optional<Place> enter() const;
  // Jobs waiting or running.
  std::size_t size() const { return line_->held.load(std::memory_order_relaxed); }

 private:
  struct Line {
    explicit Line(std::size_t capacity) : capacity(capacity) {}
    const std::size_t capacity;
    std::atomic<std::size_t> held = 0;
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Line> line_;
};

// One job's place in a JobLine; it frees when destroyed.
class JobLine::Place {
 public:
  Place(Place&& other) noexcept : line_(std::move(other.line_)) {}
  Place& operator=(Place&&) = delete;
  Place(const Place&) = delete;
  ~Place() {
    if (line_) line_->held.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  friend class JobLine;
  explicit Place(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  std::shared_ptr<Line> line_;
};

inline std::optional<JobLine::Place> JobLine::enter() const {
  if (!add_within(line_->held, 1, line_->capacity)) return std::nullopt;
  return Place(line_);
}

// Runs `job` as run_blocking does, holding a place in `line` until it has run; nullopt, and
// nothing run, when the line is full.
template <class Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_in_line(const JobLine& line,
                                                                              Job job) {
  auto place = line.enter();
  if (!place) co_return std::nullopt;
  auto placed = [job = std::move(job), place = std::move(*place)]() mutable { return job(); };
  co_return co_await run_blocking(line.executor(), std::move(placed));
}

}  // namespace ostrevo::server
