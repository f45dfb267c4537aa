// Request heads held in memory, counted against one budget for the whole process and one for
// each connection (limits.hpp: kHeadBudget, kConnectionHeadBudget). A head takes its room as its
// bytes arrive and keeps it until its request is answered; a head that finds no room is refused,
// never waited for, so nothing here has a wait to bound. Thread-safe.
//
// Peers without a pairing cannot take what a paired phone needs: heads on connections that have
// not carried a paired device's request share at most kAddressHeadBudget per peer address, and
// all of them together leave kPairedHeadReserve of the process's budget free, which only
// connections that carried a paired device's request may use. When that part is full, the
// address that holds the most gives way to one that holds less (AddressShares): a phone's new
// connection finds room for its first request however many addresses hold heads.
#pragma once

#include "http/peer.hpp"
#include "transport/address_shares.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace ostrevo::server {

// What one header field counts: its octets and 32 more, as SETTINGS_MAX_HEADER_LIST_SIZE
// counts them.
constexpr std::size_t field_bytes(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

class HeadBudget : public std::enable_shared_from_this<HeadBudget> {
 public:
  class Account;
  class Lease;

  struct Sizes {
    std::size_t capacity;        // the whole process
    std::size_t per_connection;  // each connection
    std::size_t per_address;     // connections from one address without a paired request
    std::size_t paired_reserve;  // kept for connections that carried a paired request
    // The steps in which a connection's heads take room in their address's share, and the most
    // they keep beyond what they hold; 0: exactly what they hold.
    std::size_t share_step = 0;
  };

  explicit HeadBudget(Sizes sizes);
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // The budget of every connection of this process.
  static const std::shared_ptr<HeadBudget>& process();

  // A connection's share; its peer says whether it carried a paired request, and which address
  // share it counts against until then. Without a peer, the connection counts as one that never
  // carried one, from the unspecified address.
  std::shared_ptr<Account> account(std::shared_ptr<Peer> peer = nullptr);
  // Bytes held by all heads.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  const Sizes sizes_;
  std::atomic<std::size_t> held_ = 0;
  // What heads of connections without a paired request hold.
  const std::shared_ptr<AddressShares> shares_;
};

// A connection's heads take their room in its address's share through one claim of the
// connection's, in steps (kHeadShareStep in the process's budget), and keep at most one step beyond
// what they hold: the shares, which every connection of the process updates under one lock, are
// touched once in many requests rather than twice in each.
class HeadBudget::Account : public std::enable_shared_from_this<Account> {
 public:
  Account(std::shared_ptr<HeadBudget> budget, std::shared_ptr<Peer> peer)
      : budget_(std::move(budget)), peer_(std::move(peer)) {}
  // A share for one head, empty at first.
  Lease lease();
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  // Room in the address's share for n more bytes of heads; false when there is none.
  bool take_shared(std::size_t n);
  void give_shared(std::size_t n);

  std::shared_ptr<HeadBudget> budget_;
  std::shared_ptr<Peer> peer_;
  std::atomic<std::size_t> held_ = 0;
  std::mutex mutex_;
  AddressShares::Claim claim_;  // under mutex_, as the two counts below
  std::size_t claimed_ = 0;     // counted in the address's share
  std::size_t used_ = 0;        // of that, held by heads
};

// One head's share; everything it holds goes back when it is destroyed.
class HeadBudget::Lease {
 public:
  Lease() = default;  // belongs to no budget: takes whatever it is asked
  explicit Lease(std::shared_ptr<Account> account) : account_(std::move(account)) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release_to(0); }

  // Takes n more bytes when the budgets have room; otherwise takes nothing and answers false.
  bool try_take(std::size_t n);
  // Takes or gives back bytes until the lease holds `n`; false, with nothing taken, when the
  // budgets have no room for the growth.
  bool hold(std::size_t n);
  // Gives back what the lease holds beyond n bytes.
  void release_to(std::size_t n);
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<Account> account_;
  std::size_t held_ = 0;
  std::size_t shared_ = 0;  // of held_, what it took while its connection carried no paired request
};

}  // namespace ostrevo::server
