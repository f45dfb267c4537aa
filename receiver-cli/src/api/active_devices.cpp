#include "api/active_devices.hpp"

#include "ostrevo/core/clock.hpp"
#include "transport/limits.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <limits>

namespace ostrevo::api {

namespace {

using Verdict = ActiveDevices::Admission::Verdict;

std::shared_ptr<const core::DeviceKey> parsed(std::string_view key_text) {
  auto key = core::DeviceKey::parse(key_text);
  return key ? std::make_shared<const core::DeviceKey>(std::move(*key)) : nullptr;
}

}  // namespace

ActiveDevices::ActiveDevices(std::shared_ptr<const core::ReceiverStore> store,
                             std::shared_ptr<server::StoreLane> lane)
    : store_(std::move(store)),
      lane_(std::move(lane)),
      reader_([this](std::uint64_t) { return read(); },
              [lane = lane_](std::unique_ptr<server::QueuedJob> job) {
                lane->push_own(std::move(job));
              }) {}

bool ActiveDevices::load() {
  const bool found = read();
  const std::lock_guard lock(mutex_);
  ++loads_;
  return found;
}

bool ActiveDevices::read() {
  // The counter first: what is read after it is at least as new as what it counts.
  const auto counter = store_->change_counter();
  auto devices = store_->active_devices();
  // A clock before 1970 only keeps sessions that have long expired: more to compare, no fewer.
  const auto now = core::unix_time_now().value_or(std::numeric_limits<std::int64_t>::min());
  auto sessions = store_->open_pairings(now);
  if (!counter || !devices || !sessions) return false;
  const std::lock_guard lock(mutex_);
  apply(*counter, std::move(*devices), std::move(*sessions));
  return true;
}

void ActiveDevices::apply(std::uint32_t counter, std::vector<core::PairedDevice> devices,
                          std::vector<core::OpenPairing> sessions) {
  devices_.clear();
  for (const auto& device : devices) devices_[device.id] = parsed(device.device_public_key);
  sessions_.clear();
  for (auto& session : sessions)
    sessions_[std::move(session.pairing_id)] = {std::move(session.secret_hash), session.expires_at};
  counter_ = counter;
}

ActiveDevices::Admission ActiveDevices::listed(const std::string& device_id) const {
  const auto found = devices_.find(device_id);
  if (found == devices_.end()) return {Verdict::unknown, nullptr};
  return {Verdict::listed, found->second};
}

std::optional<bool> ActiveDevices::session_takes(const std::string& pairing_id,
                                                 const core::Sha256Digest& secret_hash,
                                                 std::int64_t now) const {
  const auto found = sessions_.find(pairing_id);
  if (found == sessions_.end()) return std::nullopt;
  const auto& stored = found->second.secret_hash;
  // In constant time: how much of a guessed secret's digest matches says nothing.
  const bool same = stored.size() == secret_hash.size() &&
                    CRYPTO_memcmp(stored.data(), secret_hash.data(), secret_hash.size()) == 0;
  return same && found->second.expires_at > now;
}

std::optional<bool> ActiveDevices::changed() const {
  const auto counter = store_->change_counter();
  if (!counter) return std::nullopt;
  const std::lock_guard lock(mutex_);
  return counter_ != counter;
}

boost::asio::awaitable<std::optional<bool>> ActiveDevices::fresh_read() {
  const auto deadline = std::chrono::steady_clock::now() + server::scaled(server::kDeviceListWait);
  co_return co_await reader_.await_read(weak_from_this(), std::nullopt, deadline);
}

boost::asio::awaitable<ActiveDevices::Admission> ActiveDevices::admits(
    std::string device_id, std::shared_ptr<server::Peer> peer) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto admission = listed(device_id); admission.verdict == Verdict::listed)
      co_return admission;
  }
  const auto changed_since = changed();
  {
    const std::lock_guard lock(mutex_);
    // Listed by a read that finished meanwhile.
    if (const auto admission = listed(device_id); admission.verdict == Verdict::listed)
      co_return admission;
  }
  // Unreadable, the database cannot say; the store answers the request as it would have.
  if (!changed_since) co_return Admission{Verdict::unreadable, nullptr};
  // Nothing committed since the list was read: it is the store's answer.
  if (!*changed_since) co_return Admission{Verdict::unknown, nullptr};
  // Waiting for a read is work that needs no key: one of the address's few places.
  const std::optional<server::Peer::Place> place =
      peer ? peer->enter_keyless(server::kKeylessPerAddress) : std::nullopt;
  if (peer && !place) co_return Admission{Verdict::busy, nullptr};
  const auto read = co_await fresh_read();
  // A read that never ran has no answer; one that failed leaves the answer to the store.
  if (!read) co_return Admission{Verdict::busy, nullptr};
  if (!*read) co_return Admission{Verdict::unreadable, nullptr};
  const std::lock_guard lock(mutex_);
  co_return listed(device_id);
}

boost::asio::awaitable<ActiveDevices::Pairing> ActiveDevices::pairing(std::string pairing_id,
                                                                      std::string one_time_secret,
                                                                      std::int64_t now) {
  const auto secret_hash = core::sha256(one_time_secret);
  {
    const std::lock_guard lock(mutex_);
    if (const auto takes = session_takes(pairing_id, secret_hash, now))
      co_return *takes ? Pairing::open : Pairing::closed;
  }
  const auto changed_since = changed();
  {
    // Listed by a read that finished meanwhile.
    const std::lock_guard lock(mutex_);
    if (const auto takes = session_takes(pairing_id, secret_hash, now))
      co_return *takes ? Pairing::open : Pairing::closed;
  }
  if (!changed_since) co_return Pairing::unreadable;
  if (!*changed_since) co_return Pairing::closed;
  const auto read = co_await fresh_read();
  if (!read) co_return Pairing::busy;
  if (!*read) co_return Pairing::unreadable;
  const std::lock_guard lock(mutex_);
  co_return session_takes(pairing_id, secret_hash, now).value_or(false) ? Pairing::open
                                                                        : Pairing::closed;
}

void ActiveDevices::learn(const core::PairedDevice& device, const std::string& pairing_id) {
  auto key = parsed(device.device_public_key);
  const std::lock_guard lock(mutex_);
  devices_[device.id] = std::move(key);
  sessions_.erase(pairing_id);
}

void ActiveDevices::forget(const std::string& device_id) {
  const std::lock_guard lock(mutex_);
  devices_.erase(device_id);
}

std::uint64_t ActiveDevices::reads() const {
  std::uint64_t loads = 0;
  {
    const std::lock_guard lock(mutex_);
    loads = loads_;
  }
  return loads + reader_.finished();
}

std::size_t ActiveDevices::waiting() const {
  return reader_.waiting();
}

}  // namespace ostrevo::api
