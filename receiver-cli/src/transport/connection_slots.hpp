// Connections open at once, in the whole process and per peer address (address_key: an IPv4
// address or an IPv6 /64; limits.hpp: kMaxConnections, kMaxConnectionsPerAddress). The accept loop
// takes a slot for each accepted connection. A peer address that has all its connections open gets
// none: its new connection is closed at once. When the process has all its connections open, the
// newcomer takes the slot of the oldest connection that has not carried a paired device's request
// (still in its handshake, idle, or with only unauthenticated requests so far), which is closed; a
// connection that carried one is never closed for a newcomer. Thread-safe: slots are taken on the
// accepting loop and given back on the connection's.
#pragma once

#include "http/peer.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ostrevo::server {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  class Slot;

  ConnectionSlots(std::size_t most, std::size_t per_address);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // The slots of this process's listener.
  static const std::shared_ptr<ConnectionSlots>& process();

  // A slot for a connection from `peer`, evicting the oldest connection without a paired
  // request when the process is full; none when that address has all its connections open, or
  // every open connection carried a paired request.
  std::optional<Slot> take(const boost::asio::ip::address& peer);

  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& peer) const;

 private:
  struct Held {
    std::shared_ptr<Peer> peer;
    std::list<std::shared_ptr<Held>>::iterator place;  // in open_, oldest first
    bool listed = true;
  };
  // Under mutex_: takes the connection out of the counts.
  void unlist(Held& held);
  void give_back(const std::shared_ptr<Held>& held);

  const std::size_t most_;
  const std::size_t per_address_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Held>> open_;
  std::unordered_map<boost::asio::ip::address, std::shared_ptr<Peer::AddressShare>> addresses_;
};

// One open connection's place; it frees when destroyed.
class ConnectionSlots::Slot {
 public:
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot() {
    if (slots_) slots_->give_back(held_);
  }

  // The connection's peer, which its requests carry.
  const std::shared_ptr<Peer>& peer() const { return held_->peer; }

 private:
  friend class ConnectionSlots;
  Slot(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<Held> held)
      : slots_(std::move(slots)), held_(std::move(held)) {}

  std::shared_ptr<ConnectionSlots> slots_;
  std::shared_ptr<Held> held_;
};

}  // namespace ostrevo::server
