#include "api/active_devices.hpp"

#include "transport/limits.hpp"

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
  auto woken = std::make_shared<server::Signal>(loop);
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
    waiting_.push_back({wanted, woken, loop});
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
    if (!notified) {
      // Past its deadline the request holds nothing here any more.
      woken.reset();
      const std::lock_guard lock(mutex_);
      std::erase_if(waiting_, [](const Waiter& waiter) { return waiter.signal.expired(); });
      co_return std::nullopt;
    }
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

std::size_t ActiveDevices::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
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
  std::vector<Waiter> answered;
  {
    const std::lock_guard lock(mutex_);
    ++finished_;
    if (counter) apply(*counter, std::move(devices));
    std::erase_if(waiting_, [&](Waiter& waiter) {
      if (waiter.read > finished_) return false;
      answered.push_back(std::move(waiter));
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
  // Each request checks the list on its own loop.
  for (const auto& waiter : answered)
    boost::asio::post(waiter.loop, [signal = waiter.signal] {
      if (const auto woken = signal.lock()) woken->notify();
    });
}

}  // namespace ostrevo::api
