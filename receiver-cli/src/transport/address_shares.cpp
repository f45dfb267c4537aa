/*
 * Keeps the per-address counts behind Claim. claim() files a new Entry at the end of its address's
 * list, and Claim forwards take, force and give_back to the private methods. Every count change
 * goes through add and remove, which keep held_, each Address's held and the by_held_ ordering in
 * step under one mutex. uncount drops an entry from the count and from its list, and an address
 * left without entries leaves the map. A Claim's destructor or move-assignment calls leave, so an
 * entry counts until its holder goes away or it gives way.
 */
#include "transport/address_shares.hpp"

#include "runtime/address_key.hpp"

#include <algorithm>
#include <vector>

namespace ostrevo::server {

AddressShares::AddressShares(std::size_t capacity, std::size_t per_address)
    : capacity_(capacity), per_address_(per_address) {}

AddressShares::Claim AddressShares::claim(std::shared_ptr<Peer> peer) {
  auto entry = std::make_shared<Entry>();
  entry->key = peer->key();
  entry->peer = std::move(peer);
  const std::lock_guard lock(mutex_);
  Address& address = addresses_[entry->key];
  // place keeps the list position, so uncount erases this entry without searching.
  entry->place = address.entries.insert(address.entries.end(), entry);
  return Claim(shared_from_this(), std::move(entry));
}

std::size_t AddressShares::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::size_t AddressShares::held_by(const boost::asio::ip::address& address) const {
  const std::lock_guard lock(mutex_);
  const auto found = addresses_.find(address_key(address));
  return found == addresses_.end() ? 0 : found->second.held;
}

bool AddressShares::take(Entry& entry, std::size_t n, bool forced) {
  std::vector<std::shared_ptr<Peer>> yielded;
  bool taken = false;
  {
    const std::lock_guard lock(mutex_);
    // An entry that gave way, moved to a paired connection or left takes nothing, forced or not.
    if (!entry.counted) return false;
    Address& address = addresses_.at(entry.key);
    if (!forced && address.held + n > per_address_) {
      // Room that the address's paired connections took before they were paired is theirs now.
      uncount_paired(address, entry);
      if (address.held + n > per_address_) return false;
    }
    // The newest counted claims of the busiest address leave until the bytes fit. Example:
    // capacity 100, held_ 95, this address holds 10 and asks n=10. The busiest holds 40, more than
    // 20, so its newest counted entry leaves. Had it held 20, the loop would stop and nothing
    // would be taken.
    while (!forced && held_ + n > capacity_) {
      const auto [most, key] = *by_held_.rbegin();
      if (key == entry.key || most <= address.held + n) break;
      Address& busiest = addresses_.at(key);
      auto newest = busiest.entries.rbegin();
      while ((*newest)->held == 0) ++newest;
      const std::shared_ptr<Entry> giving = *newest;
      // A paired peer is not closed: its entry only leaves the count.
      if (!giving->peer->paired()) yielded.push_back(giving->peer);
      uncount(*giving);
    }
    // Forced bytes count even past per_address_ and capacity_.
    if (forced || held_ + n <= capacity_) {
      add(address, entry.key, n);
      entry.held += n;
      taken = true;
    }
  }
  // Outside the lock: closing posts to each connection's own loop.
  for (const auto& peer : yielded) peer->evict();
  return taken;
}

void AddressShares::give_back(Entry& entry, std::size_t n) {
  const std::lock_guard lock(mutex_);
  if (!entry.counted) return;
  // Clamped, so the address and held_ never lose more than this entry added.
  n = std::min(n, entry.held);
  remove(addresses_.at(entry.key), entry.key, n);
  entry.held -= n;
}

void AddressShares::leave(Entry& entry) {
  const std::lock_guard lock(mutex_);
  if (entry.counted) uncount(entry);
}

void AddressShares::add(Address& address, const boost::asio::ip::address& key, std::size_t n) {
  if (n == 0) return;
  // by_held_ is keyed on the count, so the pair is taken out and put back with the new value.
  if (address.held > 0) by_held_.erase({address.held, key});
  address.held += n;
  by_held_.insert({address.held, key});
  held_ += n;
}

void AddressShares::remove(Address& address, const boost::asio::ip::address& key, std::size_t n) {
  if (n == 0) return;
  by_held_.erase({address.held, key});
  address.held -= n;
  // An address at zero leaves by_held_, so the busiest lookup never picks one with nothing to
  // give.
  if (address.held > 0) by_held_.insert({address.held, key});
  held_ -= n;
}

void AddressShares::uncount(Entry& entry) {
  const auto found = addresses_.find(entry.key);
  Address& address = found->second;
  remove(address, entry.key, entry.held);
  entry.held = 0;
  entry.counted = false;
  address.entries.erase(entry.place);
  // Addresses without claims leave the map, so it holds at most one entry per claim.
  if (address.entries.empty()) addresses_.erase(found);
}

void AddressShares::uncount_paired(Address& address, const Entry& keep) {
  // The iterator moves on before uncount erases its node. The kept entry stays in the list, so the
  // address stays in the map.
  for (auto it = address.entries.begin(); it != address.entries.end();) {
    const std::shared_ptr<Entry> entry = *it++;
    if (entry.get() != &keep && entry->peer->paired()) uncount(*entry);
  }
}

AddressShares::Claim& AddressShares::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The entry being replaced leaves first, so its bytes go back before the other's entry is
    // taken over.
    if (entry_) shares_->leave(*entry_);
    shares_ = std::move(other.shares_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

AddressShares::Claim::~Claim() {
  if (entry_) shares_->leave(*entry_);
}

bool AddressShares::Claim::take(std::size_t n) {
  return shares_->take(*entry_, n, false);
}

void AddressShares::Claim::force(std::size_t n) {
  // The result is dropped: a forced take fails only for a claim that no longer counts.
  shares_->take(*entry_, n, true);
}

void AddressShares::Claim::give_back(std::size_t n) {
  shares_->give_back(*entry_, n);
}

}  // namespace ostrevo::server
