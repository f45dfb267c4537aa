/*
 * Runs store jobs one at a time on one executor, taken from three queues. push and push_own add
 * jobs under mutex_ and call schedule, which posts pump unless a pump is already pending. pump
 * takes next() under the lock, runs the job outside it and posts itself again while work remains.
 * The keyless line counts jobs across all addresses in keyless_waiting_. When that count reaches
 * keyless_places_, yield_for has the heaviest address give up its newest job.
 */
#include "runtime/store_lane.hpp"

#include "runtime/address_key.hpp"

#include <algorithm>

namespace ostrevo::server {

StoreLane::StoreLane(boost::asio::any_io_executor executor, std::size_t paired_places,
                     std::size_t keyless_places)
    : executor_(std::move(executor)),
      paired_places_(paired_places),
      keyless_places_(keyless_places) {}

void StoreLane::push(const std::optional<boost::asio::ip::address>& keyless_peer,
                     std::unique_ptr<Entry> entry) {
  // The refused or yielded job is dropped only after the lock is released below, so drop() runs
  // without mutex_ held.
  std::unique_ptr<Entry> dropped;
  {
    const std::lock_guard lock(mutex_);
    if (!keyless_peer) {
      if (paired_.size() >= paired_places_) {
        dropped = std::move(entry);
      } else {
        paired_.push_back(std::move(entry));
        schedule();
      }
    } else {
      const auto key = address_key(*keyless_peer);
      // This creates an empty turn for a new address. It is erased again if the job is refused, so
      // keyless_ keeps only addresses that have waiting jobs.
      Turn& turn = keyless_[key];
      if (keyless_waiting_ >= keyless_places_) dropped = yield_for(turn);
      // The line is still full only when nothing yielded. For example, with 4 places held 2 and 2
      // by A and B, a third job from B finds no address above 2+1, so that job is dropped.
      if (keyless_waiting_ >= keyless_places_) {
        dropped = std::move(entry);
        if (turn.entries.empty()) keyless_.erase(key);
      } else {
        if (turn.entries.empty()) turns_.push_back(key);
        turn.entries.push_back(std::move(entry));
        turn.newest = ++arrivals_;
        ++keyless_waiting_;
        schedule();
      }
    }
  }
  if (dropped) dropped->drop();
}

void StoreLane::push_own(std::unique_ptr<Entry> entry) {
  const std::lock_guard lock(mutex_);
  own_.push_back(std::move(entry));
  schedule();
}

std::unique_ptr<StoreLane::Entry> StoreLane::yield_for(const Turn& turn) {
  // The address with the most waiting jobs, the latest to add one among equals.
  auto most = keyless_.end();
  for (auto it = keyless_.begin(); it != keyless_.end(); ++it) {
    if (most == keyless_.end() || it->second.entries.size() > most->second.entries.size() ||
        (it->second.entries.size() == most->second.entries.size() &&
         it->second.newest > most->second.newest))
      most = it;
  }
  // Only one that holds more than the newcomer's address would hold with it yields: between
  // equal shares, what is placed stays, and the newcomer waits its turn elsewhere.
  if (most == keyless_.end() || most->second.entries.size() <= turn.entries.size() + 1)
    return nullptr;
  auto yielded = std::move(most->second.entries.back());
  most->second.entries.pop_back();
  --keyless_waiting_;
  if (most->second.entries.empty()) {
    std::erase(turns_, most->first);
    keyless_.erase(most);
  }
  return yielded;
}

std::unique_ptr<StoreLane::Entry> StoreLane::next() {
  if (!paired_.empty()) {
    auto entry = std::move(paired_.front());
    paired_.pop_front();
    return entry;
  }
  // Own jobs alternate with keyless turns. They run back to back only when no address is waiting.
  if (!own_.empty() && (!own_went_last_ || turns_.empty())) {
    auto entry = std::move(own_.front());
    own_.pop_front();
    own_went_last_ = true;
    return entry;
  }
  own_went_last_ = false;
  if (turns_.empty()) return nullptr;
  const auto address = turns_.front();
  turns_.pop_front();
  // Every address in turns_ has a turn holding at least one job, so found is valid here.
  const auto found = keyless_.find(address);
  auto entry = std::move(found->second.entries.front());
  found->second.entries.pop_front();
  --keyless_waiting_;
  if (found->second.entries.empty()) {
    keyless_.erase(found);
  } else {
    // An address with jobs left goes to the back, so each address gets one job per round.
    turns_.push_back(address);
  }
  return entry;
}

void StoreLane::schedule() {
  if (pumping_) return;
  pumping_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] { self->pump(); });
}

void StoreLane::pump() {
  // One job per turn of the executor, which may be shared (tests run the lane on their loop).
  std::unique_ptr<Entry> entry;
  {
    const std::lock_guard lock(mutex_);
    entry = next();
    if (!entry) {
      pumping_ = false;
      return;
    }
  }
  // The job runs and is destroyed outside the lock, so pushes can continue while it works.
  entry->run();
  entry.reset();
  const std::lock_guard lock(mutex_);
  pumping_ = false;
  if (!paired_.empty() || !own_.empty() || !turns_.empty()) schedule();
}

std::size_t StoreLane::paired_waiting() const {
  const std::lock_guard lock(mutex_);
  return paired_.size();
}

std::size_t StoreLane::own_waiting() const {
  const std::lock_guard lock(mutex_);
  return own_.size();
}

std::size_t StoreLane::keyless_waiting() const {
  const std::lock_guard lock(mutex_);
  return keyless_waiting_;
}

}  // namespace ostrevo::server
