#include "api/active_devices.hpp"

#include "transport/limits.hpp"
#include "transport/signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace ostrevo::api {

ActiveDevices::ActiveDevices(std::shared_ptr<const core::ReceiverStore> store,
                             boost::asio::any_io_executor reader)
    : store_(std::move(store)), reader_(std::move(reader)) {}

bool ActiveDevices::load() {
  // The counter first: the list read after it is at least as new as what it counts.
  const auto counter = store_->change_counter();
  auto devices = store_->devices();
  const std::lock_guard lock(mutex_);
  ++started_;
  ++finished_;
  return counter && apply(*counter, std::move(devices));
}

bool ActiveDevices::apply(
    std::uint32_t counter,
    std::expected<std::vector<core::DeviceSummary>, core::StoreError> devices) {
  if (!devices) return false;
  ids_.clear();
  for (auto& device : *devices)
    if (device.state == core::DeviceState::active) ids_.insert(std::move(device.id));
  counter_ = counter;
  succeeded_ = finished_;
  return true;
}

boost::asio::awaitable<std::optional<bool>> ActiveDevices::admits(std::string device_id) {
  {
    const std::lock_guard lock(mutex_);
    if (ids_.contains(device_id)) co_return true;
  }
  const auto counter = store_->change_counter();
  const auto loop = co_await boost::asio::this_coro::executor;
  const auto woken = std::make_shared<server::Signal>(loop);
  std::uint64_t wanted = 0;
  {
    const std::lock_guard lock(mutex_);
    // Listed by a read that finished meanwhile.
    if (ids_.contains(device_id)) co_return true;
    // Unreadable, the database cannot say; the store answers the request as it would have.
    if (!counter) co_return true;
    // Nothing committed since the list was read: it is the store's answer.
    if (counter_ == counter) co_return false;
    wanted = request_read();
    waiting_.emplace_back(wanted, [weak = std::weak_ptr(woken), loop] {
      boost::asio::post(loop, [weak] {
        if (const auto signal = weak.lock()) signal->notify();
      });
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + server::scaled(server::kDeviceListWait);
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (finished_ >= wanted) {
        // A failed read leaves the answer to the store.
        if (succeeded_ < wanted) co_return true;
        co_return ids_.contains(device_id);
      }
    }
    const bool notified = co_await woken->wait(deadline);
    if (!notified) co_return std::nullopt;
  }
}

void ActiveDevices::forget(const std::string& device_id) {
  const std::lock_guard lock(mutex_);
  ids_.erase(device_id);
  // The id may still be ACTIVE (a request with a wrong signature): it must not be refused
  // before the list was read again.
  counter_.reset();
}

std::uint64_t ActiveDevices::reads() const {
  const std::lock_guard lock(mutex_);
  return finished_;
}

std::uint64_t ActiveDevices::request_read() {
  if (reading_) {
    // The running read may have begun before the caller came: the next one answers it.
    again_ = true;
    return started_ + 1;
  }
  reading_ = true;
  ++started_;
  boost::asio::post(reader_, [self = shared_from_this()] { self->read(); });
  return started_;
}

void ActiveDevices::read() {
  const auto counter = store_->change_counter();
  auto devices = store_->devices();
  std::vector<std::function<void()>> wakes;
  {
    const std::lock_guard lock(mutex_);
    ++finished_;
    if (counter) apply(*counter, std::move(devices));
    std::erase_if(waiting_, [&](auto& waiter) {
      if (waiter.first > finished_) return false;
      wakes.push_back(std::move(waiter.second));
      return true;
    });
    if (again_) {
      again_ = false;
      ++started_;
      boost::asio::post(reader_, [self = shared_from_this()] { self->read(); });
    } else {
      reading_ = false;
    }
  }
  for (const auto& wake : wakes) wake();
}

}  // namespace ostrevo::api
