#include "transport/connection_slots.hpp"

#include "transport/limits.hpp"

namespace ostrevo::server {

ConnectionSlots::ConnectionSlots(std::size_t most, std::size_t per_address)
    : most_(most), per_address_(per_address) {}

const std::shared_ptr<ConnectionSlots>& ConnectionSlots::process() {
  static const auto slots =
      std::make_shared<ConnectionSlots>(kMaxConnections, kMaxConnectionsPerAddress);
  return slots;
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(const boost::asio::ip::address& peer) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = per_peer_.find(peer);
    const std::size_t from_peer = found == per_peer_.end() ? 0 : found->second;
    if (open_ >= most_ || from_peer >= per_address_) return std::nullopt;
    if (found == per_peer_.end()) {
      per_peer_.emplace(peer, 1);
    } else {
      ++found->second;
    }
    ++open_;
  }
  return Slot(shared_from_this(), peer);
}

void ConnectionSlots::give_back(const boost::asio::ip::address& peer) {
  const std::lock_guard lock(mutex_);
  --open_;
  // Addresses without open connections leave the map, so it holds at most one entry per slot.
  if (const auto found = per_peer_.find(peer); found != per_peer_.end() && --found->second == 0)
    per_peer_.erase(found);
}

std::size_t ConnectionSlots::open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionSlots::open_from(const boost::asio::ip::address& peer) const {
  const std::lock_guard lock(mutex_);
  const auto found = per_peer_.find(peer);
  return found == per_peer_.end() ? 0 : found->second;
}

}  // namespace ostrevo::server
