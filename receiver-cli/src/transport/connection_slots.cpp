/*
 * Counts open connections for the process and for each address key under one mutex. take admits a
 * connection, evicting the oldest one without a paired request when the process is full, and
 * returns a Slot whose destructor calls give_back. open_ keeps connections oldest first, so
 * eviction scans from the front. addresses_ maps each address key to the AddressShare that is also
 * handed to that connection's Peer.
 */
#include "transport/connection_slots.hpp"

#include "transport/limits.hpp"

#include <algorithm>

namespace ostrevo::server {

ConnectionSlots::ConnectionSlots(std::size_t most, std::size_t per_address)
    : most_(most), per_address_(per_address) {}

// Built once, on the first call, and shared by every caller after that.
const std::shared_ptr<ConnectionSlots>& ConnectionSlots::process() {
  static const auto slots =
      std::make_shared<ConnectionSlots>(kMaxConnections, kMaxConnectionsPerAddress);
  return slots;
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(const boost::asio::ip::address& peer) {
  std::shared_ptr<Held> evicted;
  std::shared_ptr<Held> held;
  const auto key = address_key(peer);
  {
    const std::lock_guard lock(mutex_);
    const auto found = addresses_.find(key);
    // This is checked before any eviction, so an address that is already full never costs another
    // connection its slot.
    if (found != addresses_.end() && found->second->connections >= per_address_)
      return std::nullopt;
    if (open_.size() >= most_) {
      // Scans oldest first. For example, with most_ 2 and a paired first connection, the second
      // connection is the one evicted.
      const auto oldest = std::ranges::find_if(
          open_, [](const std::shared_ptr<Held>& open) { return !open->peer->paired(); });
      if (oldest == open_.end()) return std::nullopt;
      evicted = *oldest;
      unlist(*evicted);
    }
    auto& share = addresses_[key];
    if (!share) share = std::make_shared<Peer::AddressShare>();
    ++share->connections;
    held = std::make_shared<Held>(std::make_shared<Peer>(peer, share));
    // List iterators stay valid while other entries are erased, so unlist can erase this entry
    // directly by its place.
    held->place = open_.insert(open_.end(), held);
  }
  // Outside the lock: closing posts to the evicted connection's loop.
  if (evicted) evicted->peer->evict();
  return Slot(shared_from_this(), std::move(held));
}

void ConnectionSlots::unlist(Held& held) {
  // Clearing listed makes the evicted connection's later give_back a no-op, so its counts are not
  // taken twice.
  held.listed = false;
  open_.erase(held.place);
  // Addresses without open connections leave the map, so it holds at most one entry per slot.
  const auto found = addresses_.find(held.peer->key());
  if (found != addresses_.end() && --found->second->connections == 0) addresses_.erase(found);
}

void ConnectionSlots::give_back(const std::shared_ptr<Held>& held) {
  const std::lock_guard lock(mutex_);
  if (held->listed) unlist(*held);
}

std::size_t ConnectionSlots::open() const {
  const std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t ConnectionSlots::open_from(const boost::asio::ip::address& peer) const {
  const std::lock_guard lock(mutex_);
  const auto found = addresses_.find(address_key(peer));
  return found == addresses_.end() ? 0 : found->second->connections.load();
}

}  // namespace ostrevo::server
