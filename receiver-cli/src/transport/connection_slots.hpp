// Connections open at once, in the whole process and per peer address (limits.hpp:
// kMaxConnections, kMaxConnectionsPerAddress). The accept loop takes a slot for each accepted
// connection and closes the connection at once when there is none. Thread-safe: slots are
// taken on the accepting loop and given back on the connection's.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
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

  // A slot for a connection from `peer`, or none when the process or that address has all its
  // connections open already.
  std::optional<Slot> take(const boost::asio::ip::address& peer);

  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& peer) const;

 private:
  void give_back(const boost::asio::ip::address& peer);

  const std::size_t most_;
  const std::size_t per_address_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<boost::asio::ip::address, std::size_t> per_peer_;
};

// One open connection's place; it frees when destroyed.
class ConnectionSlots::Slot {
 public:
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot() {
    if (slots_) slots_->give_back(peer_);
  }

 private:
  friend class ConnectionSlots;
  Slot(std::shared_ptr<ConnectionSlots> slots, boost::asio::ip::address peer)
      : slots_(std::move(slots)), peer_(std::move(peer)) {}

  std::shared_ptr<ConnectionSlots> slots_;
  boost::asio::ip::address peer_;
};

}  // namespace ostrevo::server
