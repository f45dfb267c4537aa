// The runtime: blocking jobs run off the event loop and hand their outcome back to it, and
// connections are spread over the loops.
#include "runtime/runtime.hpp"
#include "http/http.hpp"
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace ostrevo::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait of these tests is bounded; a hung runtime fails instead of blocking the suite.
constexpr auto kBound = 10s;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_thread_ = std::thread([this] { runtime_.run(); });
  }
  void TearDown() override {
    runtime_.stop();
    main_thread_.join();
  }

  template <class T>
  T await(std::future<T>& future) {
    if (future.wait_for(kBound) != std::future_status::ready)
      throw std::runtime_error("no result within the bound");
    return future.get();
  }

  Runtime runtime_{2, 2};
  std::thread main_thread_;
};

TEST_F(RuntimeTest, BlockingJobRunsOffTheLoopAndTheTaskResumesOnIt) {
  struct Threads {
    std::thread::id task, job, resumed;
    int result = 0;
  };
  auto task = [this]() -> asio::awaitable<Threads> {
    Threads seen;
    seen.task = std::this_thread::get_id();
    auto job = [&seen] {
      seen.job = std::this_thread::get_id();
      return 42;
    };
    seen.result = co_await run_blocking(runtime_.blocking_executor(), std::move(job));
    seen.resumed = std::this_thread::get_id();
    co_return seen;
  };
  auto done = asio::co_spawn(runtime_.main_loop(), task(), asio::use_future);
  const Threads seen = await(done);
  EXPECT_EQ(seen.result, 42);
  EXPECT_NE(seen.job, seen.task);
  EXPECT_EQ(seen.resumed, seen.task);
}

TEST_F(RuntimeTest, WhatAJobThrowsReachesTheTask) {
  auto task = [this]() -> asio::awaitable<std::string> {
    auto job = []() -> int { throw RequestAborted("clock before epoch"); };
    try {
      co_await run_blocking(runtime_.blocking_executor(), std::move(job));
    } catch (const RequestAborted& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  };
  auto done = asio::co_spawn(runtime_.main_loop(), task(), asio::use_future);
  EXPECT_EQ(await(done), "clock before epoch");
}

TEST_F(RuntimeTest, LoopServesOtherWorkWhileAJobIsHeld) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto held = [&, released]() -> asio::awaitable<int> {
    auto job = [&started, released] {
      started.set_value();
      // Bounded: a loop that never comes round fails the test below, not the whole suite.
      return released.wait_for(kBound) == std::future_status::ready ? 1 : 0;
    };
    co_return co_await run_blocking(runtime_.blocking_executor(), std::move(job));
  };
  auto held_done = asio::co_spawn(runtime_.main_loop(), held(), asio::use_future);
  auto job_started = started.get_future();
  ASSERT_EQ(job_started.wait_for(kBound), std::future_status::ready);

  // The held job's loop still runs other tasks, and the job has not finished yet.
  std::promise<void> other;
  asio::post(runtime_.main_loop(), [&other] { other.set_value(); });
  auto other_done = other.get_future();
  EXPECT_EQ(other_done.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(held_done.wait_for(0s), std::future_status::timeout);

  release.set_value();
  EXPECT_EQ(await(held_done), 1);
}

TEST_F(RuntimeTest, StoreLaneRunsOneJobAtATimeWhileThePoolGoesOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started, second_ran, pool_ran;
  asio::post(runtime_.store_lane(), [&first_started, released] {
    first_started.set_value();
    released.wait_for(kBound);
  });
  asio::post(runtime_.store_lane(), [&second_ran] { second_ran.set_value(); });
  auto first = first_started.get_future();
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  asio::post(runtime_.blocking_executor(), [&pool_ran] { pool_ran.set_value(); });

  // The pool goes on with other work; the lane's next job waits its turn.
  auto pool = pool_ran.get_future();
  EXPECT_EQ(pool.wait_for(kBound), std::future_status::ready);
  auto second = second_ran.get_future();
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(second.wait_for(kBound), std::future_status::ready);
}

TEST(RuntimePlacement, ConnectionsGoToTheLeastBusyLoop) {
  Runtime runtime(3, 1);
  auto first = runtime.place_connection();
  auto second = runtime.place_connection();
  std::optional<LoopLease> third(runtime.place_connection());
  // One connection on each loop.
  EXPECT_NE(first.executor(), second.executor());
  EXPECT_NE(first.executor(), third->executor());
  EXPECT_NE(second.executor(), third->executor());
  // A loop whose connection closed is the one with room.
  const auto freed = third->executor();
  third.reset();
  EXPECT_EQ(runtime.place_connection().executor(), freed);
}

TEST(RuntimeTeardown, WorkHoldingObjectsOfAnotherLoopIsDroppedCleanly) {
  // A task on the second loop waits, for ever, on a lock that lives on the main loop and that
  // it alone still owns, as a request waits on an item lock. Ending the runtime must drop that
  // task while the main loop's services still exist (AddressSanitizer reports it otherwise).
  using Lock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::promise<void> waiting;
  {
    Runtime runtime(2, 1);
    std::thread main_thread([&runtime] { runtime.run(); });
    auto lock = std::make_shared<Lock>(runtime.main_loop(), 1);
    ASSERT_TRUE(lock->try_send(boost::system::error_code{}));
    const auto main = runtime.place_connection();
    const auto other = runtime.place_connection();
    ASSERT_NE(main.executor(), other.executor());
    auto wait_for_ever = [](std::shared_ptr<Lock> held,
                            std::promise<void>& started) -> asio::awaitable<void> {
      started.set_value();
      co_await held->async_send(boost::system::error_code{}, asio::use_awaitable);
    };
    asio::co_spawn(other.executor(), wait_for_ever(std::move(lock), waiting), asio::detached);
    ASSERT_EQ(waiting.get_future().wait_for(kBound), std::future_status::ready);
    runtime.stop();
    main_thread.join();
  }
}

}  // namespace
}  // namespace ostrevo::server
