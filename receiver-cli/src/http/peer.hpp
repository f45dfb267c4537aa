// The peer at the other end of one connection, as the handlers and the server's bounds see it:
// its address and what every per-address count takes it as (address_key), what all connections
// from that address share, and whether the connection has carried a request of a paired device.
// Bounds that peers without a pairing could fill give such connections room of their own,
// shared out per address, and never let them take a paired device's. Thread-safe.
#pragma once

#include "runtime/address_key.hpp"
#include "runtime/bounded_count.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrevo::server {

class Peer {
 public:
  // Counts that every connection from one address shares.
  struct AddressShare {
    std::atomic<std::size_t> connections = 0;
    std::atomic<std::size_t> keyless = 0;  // requests doing work that needs no key
  };
  using Place = CountedPlace;

  // A peer with a share of its own (tests, and connections outside the connection slots).
  explicit Peer(boost::asio::ip::address address)
      : Peer(std::move(address), std::make_shared<AddressShare>()) {}
  Peer(boost::asio::ip::address address, std::shared_ptr<AddressShare> share)
      : address_(std::move(address)), key_(address_key(address_)), share_(std::move(share)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const boost::asio::ip::address& address() const { return address_; }
  // What every per-address count takes this peer's address as.
  const boost::asio::ip::address& key() const { return key_; }
  AddressShare& share() const { return *share_; }

  // Whether a request on this connection was signed with a paired device's key. Once set, it
  // stays: the connection is the phone's.
  bool paired() const { return paired_.load(std::memory_order_relaxed); }
  void mark_paired() { paired_.store(true, std::memory_order_relaxed); }

  // One of the `most` places that the address has for work that needs no key; none when they
  // are all taken.
  std::optional<Place> enter_keyless(std::size_t most);

  // What ends the connection when it must make room for a newcomer (its slot, or what it holds
  // of a budget's share for peers without a pairing); runs at once when the connection was
  // evicted before it could say how.
  void on_evict(std::function<void()> close);
  void evict();

 private:
  const boost::asio::ip::address address_;
  const boost::asio::ip::address key_;
  const std::shared_ptr<AddressShare> share_;
  std::atomic<bool> paired_ = false;
  std::mutex mutex_;
  std::function<void()> close_;
  bool evicted_ = false;
};

inline std::optional<Peer::Place> Peer::enter_keyless(std::size_t most) {
  return CountedPlace::take({share_, &share_->keyless}, most);
}

inline void Peer::on_evict(std::function<void()> close) {
  std::unique_lock lock(mutex_);
  if (!evicted_) {
    close_ = std::move(close);
    return;
  }
  lock.unlock();
  close();
}

inline void Peer::evict() {
  std::function<void()> close;
  {
    const std::lock_guard lock(mutex_);
    evicted_ = true;
    close = std::move(close_);
  }
  if (close) close();
}

}  // namespace ostrevo::server
