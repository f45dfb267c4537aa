// A count that never passes its capacity, kept without a lock: places in a line of jobs, bytes
// of a budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace ostrevo::server {

// Adds n to `count` unless that would take it past `capacity`; true when it added.
inline bool add_within(std::atomic<std::size_t>& count, std::size_t n, std::size_t capacity) {
  std::size_t now = count.load(std::memory_order_relaxed);
  do {
    if (n > capacity || now > capacity - n) return false;
  } while (!count.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

// One place in a count kept with add_within, held until destroyed. It shares ownership of
// whatever holds the count (an aliasing pointer), so the count outlives the place.
class CountedPlace {
 public:
  // A place when the count is below `capacity`; none otherwise.
  static std::optional<CountedPlace> take(std::shared_ptr<std::atomic<std::size_t>> count,
                                          std::size_t capacity) {
    if (!add_within(*count, 1, capacity)) return std::nullopt;
    return CountedPlace(std::move(count));
  }

  CountedPlace(CountedPlace&& other) noexcept : count_(std::move(other.count_)) {}
  CountedPlace& operator=(CountedPlace&&) = delete;
  CountedPlace(const CountedPlace&) = delete;
  ~CountedPlace() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  explicit CountedPlace(std::shared_ptr<std::atomic<std::size_t>> count)
      : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace ostrevo::server
