#include "runtime/memory_return.hpp"

#include "transport/body_pool.hpp"
#include "transport/limits.hpp"

#include <malloc.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace ostrevo::server {

MemoryReturn& MemoryReturn::process() {
  // Never destroyed: its thread may outlive every other object of the process.
  static MemoryReturn* const instance = new MemoryReturn();
  return *instance;
}

void MemoryReturn::connection_opened() {
  const std::lock_guard lock(mutex_);
  ++connections_;
  if (connections_ > peak_) peak_ = connections_;
}

void MemoryReturn::connection_closed() {
  bool wave_passed = false;
  {
    const std::lock_guard lock(mutex_);
    --connections_;
    if (peak_ >= kTrimWaveConnections && connections_ <= peak_ / 2) {
      peak_ = connections_;
      wave_passed = true;
    }
  }
  if (wave_passed) request_trim();
}

void MemoryReturn::bodies_released() {
  request_trim();
}

void MemoryReturn::request_trim() {
  const std::lock_guard lock(mutex_);
  requested_ = true;
  if (!running_) {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now (the system is short of them): the next request tries again.
      return;
    }
  }
  requested_changed_.notify_one();
}

void MemoryReturn::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      requested_changed_.wait(lock, [this] { return requested_; });
    }
    std::this_thread::sleep_for(scaled(kTrimDelay));
    // Kept body buffers go too once bodies stopped coming. While they still come, another
    // round follows, so that the last of them is not kept for good.
    const bool still_kept = BodyPool::process().drop_if_idle(scaled(kTrimDelay) / 2);
    {
      const std::lock_guard lock(mutex_);
      requested_ = still_kept;
    }
    // Its result only says whether anything was returned.
    malloc_trim(0);
  }
}

}  // namespace ostrevo::server
