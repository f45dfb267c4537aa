#include "runtime/memory_return.hpp"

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

void MemoryReturn::configure(Settings settings) {
  const std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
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
    if (settings_ && peak_ >= settings_->wave_connections && connections_ <= peak_ / 2) {
      peak_ = connections_;
      wave_passed = true;
    }
  }
  if (wave_passed) request_trim();
}

void MemoryReturn::bodies_released() {
  request_trim();
}

void MemoryReturn::body_freed(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    freed_ += bytes;
    if (!settings_ || settings_->churn_bytes == 0 || freed_ < settings_->churn_bytes) return;
    freed_ = 0;
  }
  request_trim();
}

void MemoryReturn::request_trim() {
  const std::lock_guard lock(mutex_);
  if (!settings_) return;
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
    Settings settings;
    {
      std::unique_lock lock(mutex_);
      requested_changed_.wait(lock, [this] { return requested_; });
      settings = *settings_;
    }
    std::this_thread::sleep_for(settings.trim_delay);
    // What the server keeps for reuse goes too once it stopped being used. While it is still
    // used, another round follows, so that the last of it is not kept for good.
    const bool still_kept = settings.drop_idle && settings.drop_idle(settings.trim_delay / 2);
    {
      const std::lock_guard lock(mutex_);
      requested_ = still_kept;
      freed_ = 0;
    }
    // Its result only says whether anything was returned.
    malloc_trim(0);
  }
}

}  // namespace ostrevo::server
