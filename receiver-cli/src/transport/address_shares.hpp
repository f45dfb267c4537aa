// Room of the head budget that connections without a paired device's request share out per peer
// address (address_key: an IPv4 address or an IPv6 /64): at most `per_address` for one address,
// `capacity` for all of them. When all of it is taken, the address that holds the most gives way
// to a newcomer from an address that holds less: its newest claims leave the count at once and
// their connections are closed (Peer::evict), so a flood from many addresses cannot keep
// another address, a phone's new connection among them, out. A claim whose connection has since
// carried a paired device's request never gives way: what it holds leaves the count, as the
// rest of the budget is that connection's to draw on. Thread-safe.
#pragma once

#include "http/peer.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace ostrevo::server {

class AddressShares : public std::enable_shared_from_this<AddressShares> {
 public:
  class Claim;

  // The newcomer takes the room of a claim that gave way at once; the process's head budget
  // bounds the overlap until that claim's connection has closed.
  AddressShares(std::size_t capacity, std::size_t per_address);
  AddressShares(const AddressShares&) = delete;
  AddressShares& operator=(const AddressShares&) = delete;

  // An empty claim for `peer`'s address, the newest of that address.
  Claim claim(std::shared_ptr<Peer> peer);

  // Bytes counted in all, and for the address `address` counts as.
  std::size_t held() const;
  std::size_t held_by(const boost::asio::ip::address& address) const;

 private:
  struct Entry;
  struct Address {
    std::size_t held = 0;
    std::list<std::shared_ptr<Entry>> entries;  // oldest first
  };
  struct Entry {
    boost::asio::ip::address key;
    std::shared_ptr<Peer> peer;
    std::size_t held = 0;
    std::list<std::shared_ptr<Entry>>::iterator place;
    bool counted = true;  // false once it gave way, moved to a paired connection, or left
  };

  bool take(Entry& entry, std::size_t n, bool forced);
  void give_back(Entry& entry, std::size_t n);
  void leave(Entry& entry);
  // Under mutex_.
  void add(Address& address, const boost::asio::ip::address& key, std::size_t n);
  void remove(Address& address, const boost::asio::ip::address& key, std::size_t n);
  void uncount(Entry& entry);
  void uncount_paired(Address& address, const Entry& keep);

  const std::size_t capacity_;
  const std::size_t per_address_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::unordered_map<boost::asio::ip::address, Address> addresses_;
  std::set<std::pair<std::size_t, boost::asio::ip::address>> by_held_;  // busiest last
};

// One holder's part of the shares (a head, a body); what it holds goes back when it is
// destroyed. Used by one owner at a time.
class AddressShares::Claim {
 public:
  Claim() = default;
  Claim(Claim&& other) noexcept = default;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  explicit operator bool() const { return entry_ != nullptr; }
  // Takes n more bytes within the address's share and the capacity, the busiest address giving
  // way when it holds more than this claim's address would; otherwise takes nothing and answers
  // false. A claim that gave way takes nothing more.
  bool take(std::size_t n);
  // Counts n bytes that already arrived, room or not.
  void force(std::size_t n);
  // Gives back n bytes, or what the claim still counts when that is less.
  void give_back(std::size_t n);

 private:
  friend class AddressShares;
  Claim(std::shared_ptr<AddressShares> shares, std::shared_ptr<Entry> entry)
      : shares_(std::move(shares)), entry_(std::move(entry)) {}

  std::shared_ptr<AddressShares> shares_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace ostrevo::server
