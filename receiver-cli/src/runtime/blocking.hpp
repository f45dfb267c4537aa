// Awaiting a blocking job (file work, store calls) from a request's task without holding up the
// task's event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace ostrevo::server
