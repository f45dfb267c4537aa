#include "api/active_devices.hpp"

#include "transport/limits.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace ostrevo::api {

namespace {

using Verdict = ActiveDevices::Admission::Verdict;

std::shared_ptr<const core::DeviceKey> parsed(std::string_view key_text) {
  auto key = core::DeviceKey::parse(key_text);
  return key ? std::make_shared<const core::DeviceKey>(std::move(*key)) : nullptr;
}

// The keyless line's turns go by peer address; the reads, one at a time, take one of their own.
const boost::asio::ip::address kReaderAddress;

}  // namespace

// Holds the list weakly: the lane, which the list holds, may outlive it with the job queued.
class ActiveDevices::ReadJob : public server::StoreLane::Entry {
 public:
  explicit ReadJob(std::weak_ptr<ActiveDevices> devices) : devices_(std::move(devices)) {}
  void run() override {
    if (const auto devices = devices_.lock()) devices->read();
  }
  void drop() override {
    if (const auto devices = devices_.lock()) devices->read_dropped();
  }

 private:
  std::weak_ptr<ActiveDevices> devices_;
};

ActiveDevices::ActiveDevices(std::shared_ptr<const core::ReceiverStore> store,
                             std::shared_ptr<server::StoreLane> lane)
    : store_(std::move(store)), lane_(std::move(lane)) {}

bool ActiveDevices::load() {
  // The counter first: the list read after it is at least as new as what it counts.
  const auto counter = store_->change_counter();
  auto devices = store_->active_devices();
  const std::lock_guard lock(mutex_);
  ++started_;
  ++finished_;
  return counter && apply(*counter, std::move(devices));
}

bool ActiveDevices::apply(
    std::uint32_t counter,
    std::expected<std::vector<core::PairedDevice>, core::StoreError> devices) {
  if (!devices) return false;
  devices_.clear();
  for (const auto& device : *devices) devices_[device.id] = parsed(device.device_public_key);
  counter_ = counter;
  return true;
}

ActiveDevices::Admission ActiveDevices::listed(const std::string& device_id) const {
  const auto found = devices_.find(device_id);
  if (found == devices_.end()) return {Verdict::unknown, nullptr};
  return {Verdict::listed, found->second};
}

boost::asio::awaitable<ActiveDevices::Admission> ActiveDevices::admits(
    std::string device_id, std::shared_ptr<server::Peer> peer) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto admission = listed(device_id); admission.verdict == Verdict::listed)
      co_return admission;
  }
  const auto counter = store_->change_counter();
  {
    const std::lock_guard lock(mutex_);
    // Listed by a read that finished meanwhile.
    if (const auto admission = listed(device_id); admission.verdict == Verdict::listed)
      co_return admission;
    // Unreadable, the database cannot say; the store answers the request as it would have.
    if (!counter) co_return Admission{Verdict::unreadable, nullptr};
    // Nothing committed since the list was read: it is the store's answer.
    if (counter_ == counter) co_return Admission{Verdict::unknown, nullptr};
  }
  // Waiting for a read is work that needs no key: one of the address's few places.
  const std::optional<server::Peer::Place> place =
      peer ? peer->enter_keyless(server::kKeylessPerAddress) : std::nullopt;
  if (peer && !place) co_return Admission{Verdict::busy, nullptr};
  const auto loop = co_await boost::asio::this_coro::executor;
  auto woken = std::make_shared<server::Signal>(loop);
  auto answer = std::make_shared<std::optional<Admission>>();
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    waiting_.push_back({request_read(start), device_id, woken, answer, loop});
  }
  if (start) start_read();
  const auto deadline = std::chrono::steady_clock::now() + server::scaled(server::kDeviceListWait);
  for (;;) {
    const bool notified = co_await woken->wait(deadline);
    const std::lock_guard lock(mutex_);
    if (*answer) co_return **answer;
    if (!notified) {
      // Past its deadline the request holds nothing here any more.
      std::erase_if(waiting_, [&](const Waiter& waiter) { return waiter.answer == answer; });
      co_return Admission{Verdict::busy, nullptr};
    }
  }
}

void ActiveDevices::learn(const core::PairedDevice& device) {
  auto key = parsed(device.device_public_key);
  const std::lock_guard lock(mutex_);
  devices_[device.id] = std::move(key);
}

void ActiveDevices::forget(const std::string& device_id) {
  const std::lock_guard lock(mutex_);
  devices_.erase(device_id);
}

std::uint64_t ActiveDevices::reads() const {
  const std::lock_guard lock(mutex_);
  return finished_;
}

std::size_t ActiveDevices::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::uint64_t ActiveDevices::request_read(bool& start) {
  if (reading_) {
    // The running read may have begun before the caller came: the next one answers it.
    again_ = true;
    start = false;
    return started_ + 1;
  }
  reading_ = true;
  start = true;
  return ++started_;
}

void ActiveDevices::start_read() {
  // Outside mutex_: a lane without a place drops the job at once, which takes the lock.
  lane_->push(kReaderAddress, std::make_unique<ReadJob>(weak_from_this()));
}

void ActiveDevices::read() {
  // The counter first: the list read after it is at least as new as what it counts.
  const auto counter = store_->change_counter();
  end_read(Read{counter, store_->active_devices()});
}

void ActiveDevices::read_dropped() {
  end_read(std::nullopt);
}

void ActiveDevices::end_read(std::optional<Read> read) {
  std::vector<Waiter> answered;
  bool again = false;
  {
    const std::lock_guard lock(mutex_);
    ++finished_;
    const bool found = read && read->counter && apply(*read->counter, std::move(read->devices));
    std::erase_if(waiting_, [&](Waiter& waiter) {
      if (waiter.read > finished_) return false;
      // A read that failed leaves the answer to the store; one that never ran has none.
      *waiter.answer = !read    ? Admission{Verdict::busy, nullptr}
                       : !found ? Admission{Verdict::unreadable, nullptr}
                                : listed(waiter.device_id);
      answered.push_back(std::move(waiter));
      return true;
    });
    again = std::exchange(again_, false);
    if (again) {
      ++started_;
    } else {
      reading_ = false;
    }
  }
  if (again) start_read();
  wake(answered);
}

void ActiveDevices::wake(const std::vector<Waiter>& answered) {
  // Each request takes its answer on its own loop.
  for (const auto& waiter : answered)
    boost::asio::post(waiter.loop, [signal = waiter.signal] {
      if (const auto woken = signal.lock()) woken->notify();
    });
}

}  // namespace ostrevo::api
