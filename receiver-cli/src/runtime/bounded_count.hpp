// A count that never passes its capacity, kept without a lock: places in a line of jobs, bytes
// of a budget.
#pragma once

#include <atomic>
#include <cstddef>

namespace ostrevo::server {

// Adds n to `count` unless that would take it past `capacity`; true when it added.
inline bool add_within(std::atomic<std::size_t>& count, std::size_t n, std::size_t capacity) {
  std::size_t now = count.load(std::memory_order_relaxed);
  do {
    if (n > capacity || now > capacity - n) return false;
  } while (!count.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

}  // namespace ostrevo::server
