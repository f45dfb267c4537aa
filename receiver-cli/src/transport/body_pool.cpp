#include "transport/body_pool.hpp"

#include "transport/limits.hpp"

#include <algorithm>
#include <utility>

namespace ostrevo::server {

BodyPool::BodyPool(std::size_t most_bytes, std::size_t most_buffers)
    : most_bytes_(most_bytes), most_buffers_(most_buffers) {
  kept_.reserve(most_buffers_);
}

BodyPool& BodyPool::process() {
  // Never destroyed: bodies may be freed by threads that outlive static destruction.
  static BodyPool* const pool = new BodyPool(kBodyPoolBytes, kBodyPoolBuffers);
  return *pool;
}

std::optional<std::string> BodyPool::take(std::size_t capacity) {
  const std::lock_guard lock(mutex_);
  last_used_ = Clock::now();
  const auto found = std::ranges::find_if(
      kept_, [capacity](const std::string& bytes) { return bytes.capacity() == capacity; });
  if (found == kept_.end()) return std::nullopt;
  std::string bytes = std::move(*found);
  *found = std::move(kept_.back());
  kept_.pop_back();
  kept_bytes_ -= bytes.capacity();
  return bytes;
}

void BodyPool::give(std::string&& bytes) noexcept {
  const std::size_t capacity = bytes.capacity();
  if (capacity < kBodyFirstStep) return;
  std::string dropped;
  {
    const std::lock_guard lock(mutex_);
    last_used_ = Clock::now();
    if (kept_.size() < most_buffers_ && kept_bytes_ + capacity <= most_bytes_) {
      bytes.clear();
      kept_.push_back(std::move(bytes));  // within the reserved capacity: cannot throw
      kept_bytes_ += capacity;
      return;
    }
    dropped = std::move(bytes);
  }
  // Freed outside the lock.
}

bool BodyPool::drop_if_idle(Clock::duration idle) {
  const std::lock_guard lock(mutex_);
  if (kept_.empty()) return false;
  if (Clock::now() - last_used_ < idle) return true;
  kept_.clear();  // keeps the vector's own capacity, so that giving still never allocates
  kept_bytes_ = 0;
  return false;
}

std::size_t BodyPool::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace ostrevo::server
