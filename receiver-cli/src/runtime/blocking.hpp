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

// A blocking job handed to whatever runs it: run once, or dropped without running (a line that
// had no place for it). Either is called once, on any thread.
class QueuedJob {
 public:
  virtual ~QueuedJob() = default;
  virtual void run() = 0;
  virtual void drop() = 0;
};

namespace detail {

template <class Job>
struct JobOutcome {
  std::optional<std::invoke_result_t<Job&>> value;
  std::exception_ptr failure;
};

// A job with the task that awaits it.
template <class Job, class Resume, class Loop>
class AwaitedJob : public QueuedJob {
 public:
  AwaitedJob(Job job, std::shared_ptr<JobOutcome<Job>> outcome, Resume resume, Loop loop)
      : job_(std::move(job)),
        outcome_(std::move(outcome)),
        resume_(std::move(resume)),
        loop_(std::move(loop)) {}

  void run() override {
    try {
      outcome_->value.emplace(job_());
    } catch (...) {
      outcome_->failure = std::current_exception();
    }
    const auto executor = loop_.get_executor();
    boost::asio::dispatch(executor, std::move(resume_));
  }

  // Posted: a job dropped while a task of that loop hands it over must not resume there and
  // then.
  void drop() override {
    const auto executor = loop_.get_executor();
    boost::asio::post(executor, std::move(resume_));
  }

 private:
  Job job_;
  std::shared_ptr<JobOutcome<Job>> outcome_;
  Resume resume_;
  Loop loop_;  // keeps the task's loop from running out of work while the job runs elsewhere
};

}  // namespace detail

// Hands `job` to `hand_over` (which runs or drops the std::unique_ptr<QueuedJob> it gets) and
// resumes the awaiting task on its own executor with the job's result, or rethrows what the job
// threw; nullopt when the job was dropped and never ran. The job owns everything it uses
// (capture by value or shared ownership): once started it runs to its end even when nobody
// waits for its result any more, so a step that must not stop halfway is one job. Name the job
// before passing it: GCC 12 destroys a lambda (or any aggregate) made inside a co_await
// expression twice.
template <class Job, class HandOver>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> await_job(Job job,
                                                                            HandOver hand_over) {
  auto outcome = std::make_shared<detail::JobOutcome<Job>>();
  auto start = [&hand_over, &job, outcome](auto resume) {
    auto loop = boost::asio::make_work_guard(boost::asio::get_associated_executor(resume));
    using Awaited = detail::AwaitedJob<Job, decltype(resume), decltype(loop)>;
    hand_over(
        std::make_unique<Awaited>(std::move(job), outcome, std::move(resume), std::move(loop)));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      std::move(start), boost::asio::use_awaitable);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  co_return std::move(outcome->value);
}

// Runs `job` on `pool` (the runtime's blocking pool), as await_job does.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(boost::asio::any_io_executor pool,
                                                                Job job) {
  auto post = [&pool](std::unique_ptr<QueuedJob> queued) {
    boost::asio::post(pool, [queued = std::move(queued)] { queued->run(); });
  };
  auto result = co_await await_job(std::move(job), std::move(post));
  co_return std::move(*result);
}

// An executor for blocking jobs (the blocking pool, the store lane) with a bounded line: at most
// `capacity` jobs wait for it or run on it at once. Copies share the line. Thread-safe.
class JobLine {
 public:
  using Place = CountedPlace;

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

inline std::optional<JobLine::Place> JobLine::enter() const {
  return CountedPlace::take({line_, &line_->held}, line_->capacity);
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
