#include "runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>

namespace ostrevo::server {

LoopLease::~LoopLease() {
  if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
}

Runtime::Runtime(std::size_t loops, std::size_t blocking_threads)
    : blocking_(std::max<std::size_t>(1, blocking_threads)) {
  loops = std::max<std::size_t>(1, loops);
  for (std::size_t i = 0; i < loops; ++i) {
    // A hint of one thread: handlers posted from the loop's own thread skip the shared queue.
    auto context = std::make_unique<LoopContext>(1);
    auto guard = boost::asio::make_work_guard(*context);
    loops_.push_back(std::make_unique<Loop>(std::move(context), std::move(guard)));
  }
  try {
    for (std::size_t i = 1; i < loops_.size(); ++i)
      threads_.emplace_back([context = loops_[i]->context.get()] { context->run(); });
  } catch (...) {
    stop();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& thread : threads_) thread.join();
  // A job still running hands its result to a stopped loop, where it waits with the rest.
  blocking_.join();
  store_lane_.join();
  for (auto& loop : loops_) {
    loop->keep_running.reset();
    loop->context->shutdown();
  }
  for (auto& loop : loops_) loop->context.reset();
}

std::size_t Runtime::available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

LoopLease Runtime::place_connection() {
  // Start the scan one further each time, so that loops with equal counts take turns.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  Loop* chosen = loops_[start % loops_.size()].get();
  std::size_t fewest = chosen->connections.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    Loop& loop = *loops_[(start + i) % loops_.size()];
    const std::size_t count = loop.connections.load(std::memory_order_relaxed);
    if (count < fewest) {
      fewest = count;
      chosen = &loop;
    }
  }
  chosen->connections.fetch_add(1, std::memory_order_relaxed);
  return LoopLease(chosen->context->get_executor(), chosen->connections);
}

void Runtime::run() {
  main_loop().run();
}

void Runtime::stop() {
  for (auto& loop : loops_)
    if (loop->context) loop->context->stop();
}

}  // namespace ostrevo::server
