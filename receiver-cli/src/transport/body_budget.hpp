// Request bodies held in memory, counted against one budget for the whole process and one for
// each connection (limits.hpp: kBodyBudget, kConnectionBodyBudget). Readers take room before
// they let more bytes in; when there is none they stop reading (HTTP/1.1) or leave the window
// shut (HTTP/2) and are woken once room frees. Thread-safe: bodies are read on their
// connection's thread and freed on whichever thread their handler ends.
//
// One body per connection may grow past the connection's budget, and one body in the process
// past the process's: when every body of a connection (or of the process) waits for room that
// only their own completion would free, that one still completes and frees its room.
//
// Peers without a pairing cannot take what a paired phone needs: bodies on connections that have
// not carried a paired device's request (a body under a paired device's id included, whose
// signature is checked only once it arrived) take their room from a share per peer address
// (kAddressBodyBudget, one body of an address past it) and together leave kPairedBodyReserve
// free. When their room is short, the connections that stalled give way (BodyShares): progress
// decides, so a phone's new connection sending at full speed is never the one closed. Only
// connections that carried a paired device's request draw on the whole budget, and only their
// bodies pass it, or hold bytes that arrived without room (try_take_arrived).
#pragma once

#include "http/peer.hpp"
#include "transport/body_shares.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrevo::server {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  class Account;
  class Lease;

  struct Sizes {
    std::size_t capacity;        // the whole process
    std::size_t per_connection;  // each connection, beyond one body
    std::size_t per_address;     // connections from one address without a paired request
    std::size_t paired_reserve;  // kept for connections that carried a paired request
    // Of the rest, kept for keyless bodies (pairing attempts) apart from the signed routes'.
    std::size_t keyless;
    std::size_t keyless_per_address;
    // Who gives way among connections without a paired request (BodyShares).
    std::chrono::steady_clock::duration stall_window;
    std::size_t stall_bytes;
    std::chrono::steady_clock::duration cooldown;
  };

  explicit BodyBudget(Sizes sizes, std::function<std::chrono::steady_clock::time_point()> now =
                                       std::chrono::steady_clock::now);
  // A budget that counts every connection alike, as paired ones.
  BodyBudget(std::size_t capacity, std::size_t per_connection);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget of every connection of this process.
  static const std::shared_ptr<BodyBudget>& process();

  // A connection's share. Its wake (set_wake) runs on the thread that freed room, after a
  // body of this account was refused room; it should only post the retry to the connection.
  // Its peer says whether it carried a paired request, and which address share its bodies count
  // against until then; without a peer, its bodies draw on the whole budget.
  std::shared_ptr<Account> account(std::shared_ptr<Peer> peer = nullptr);

  // Bytes held by all bodies.
  std::size_t held() const;
  // Accounts with a body waiting for room.
  std::size_t waiting() const;
  // Runs on the releasing thread each time the bytes held fall back to zero.
  void on_empty(std::function<void()> callback);
  // Runs on the releasing thread with the bytes of each body that ends holding some.
  void on_freed(std::function<void(std::size_t)> callback);

 private:
  friend class Account;
  friend class Lease;

  enum class Take { room, spare, forced, arrived };
  bool take(Lease& lease, std::size_t n, Take how, std::size_t leaving = 0);
  void give_back(Lease& lease, std::size_t n, bool ending);

  const std::size_t capacity_;
  const std::size_t per_connection_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::atomic<std::uint64_t> next_lease_ = 1;
  std::uint64_t exempt_ = 0;  // the lease allowed past the process's budget, 0 for none
  std::vector<std::weak_ptr<Account>> waiting_;
  std::function<void()> on_empty_;
  std::function<void(std::size_t)> on_freed_;
  // What bodies of connections without a paired request hold, the signed routes' and the
  // keyless work's apart; none when every connection counts alike.
  const std::shared_ptr<BodyShares> shares_;
  const std::shared_ptr<BodyShares> keyless_;
};

class BodyBudget::Account : public std::enable_shared_from_this<Account> {
 public:
  Account(std::shared_ptr<BodyBudget> budget, std::shared_ptr<Peer> peer)
      : budget_(std::move(budget)), peer_(std::move(peer)) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // A share for one body, empty at first. A share that never asks for room costs no lock. A
  // keyless body's room, while its connection is unproven, is in the part kept for such bodies.
  Lease lease(bool keyless = false);
  void set_wake(std::function<void()> wake);
  // Bytes held by this account's bodies, the exempt one included.
  std::size_t held() const;

 private:
  friend class BodyBudget;
  friend class Lease;

  // The connection's standing in the shares (the keyless part's, or the signed routes'), made at
  // its first body there while it is unproven.
  const std::shared_ptr<BodyShares::Holder>& holder(bool keyless);
  void wake();

  std::shared_ptr<BodyBudget> budget_;
  const std::shared_ptr<Peer> peer_;
  // Guarded by the budget's mutex.
  std::function<void()> wake_;
  std::shared_ptr<BodyShares::Holder> holder_;
  std::shared_ptr<BodyShares::Holder> keyless_holder_;
  std::size_t held_ = 0;
  std::size_t counted_ = 0;   // against the connection's budget: all but the exempt body
  std::uint64_t exempt_ = 0;  // the lease allowed past the connection's budget, 0 for none
  bool waiting_ = false;
};

// One body's share of the budget; everything it holds goes back when it is destroyed. Used by
// one owner at a time.
class BodyBudget::Lease {
 public:
  Lease() = default;  // belongs to no budget: takes whatever it is asked
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // Takes n more bytes when both budgets have room; otherwise takes nothing, the account's
  // wake runs once room frees, and the result is false.
  bool try_take(std::size_t n);
  // Takes n more bytes only when both budgets have room for them and `leaving` more as they
  // stand: never past them as the one exempt body, and without waiting for room. For what
  // speeds a body up but is not needed for it to progress, leaving room for what is.
  bool try_take_spare(std::size_t n, std::size_t leaving);
  // Takes n bytes that already arrived, room or not.
  void force(std::size_t n);
  // Takes n bytes that already arrived: room or not on a connection that carried a paired
  // device's request, as force(); on another only when its address's share and the part of the
  // budget it draws on have room (stalled connections giving way, as for try_take), otherwise
  // nothing, without waiting for room, and the result is false.
  bool try_take_arrived(std::size_t n);
  void give_back(std::size_t n);
  std::size_t held() const { return held_; }
  // Counts n bytes of the body that arrived, for its connection's progress.
  void received(std::size_t n) {
    if (claim_) claim_.received(n);
  }
  // The body arrived whole: its connection is no longer judged by it.
  void complete() {
    if (claim_) claim_.complete();
  }
  // After a take that found no room: when to ask again though nothing woke the account, as a
  // holder may have stalled by then (BodyShares::Claim::retry_at); never for a body that room
  // freed elsewhere is sure to wake.
  std::chrono::steady_clock::time_point retry_at() const {
    return claim_ ? claim_.retry_at() : std::chrono::steady_clock::time_point::max();
  }
  // The body turned out to be keyless work's (an HTTP/2 stream's first window arrives before its
  // route is known): what it holds moves to the part kept for keyless bodies.
  void keyless(std::size_t arrived);
  // Whether a reader takes the body in (see BodyShares::Claim::read); a body is read from the
  // start unless told otherwise.
  void read(bool read) {
    unread_ = !read;
    if (claim_) claim_.read(read);
  }

 private:
  friend class BodyBudget;
  friend class Account;
  Lease(std::shared_ptr<Account> account, std::uint64_t id)
      : account_(std::move(account)), id_(id) {}
  void end();
  bool take(std::size_t n, Take how, std::size_t leaving = 0);
  // Claims its room in the shares of its connection's part (the keyless one or the signed
  // routes'); under the budget's mutex.
  void join_shares(Account& account);

  std::shared_ptr<Account> account_;
  std::uint64_t id_ = 0;
  std::size_t held_ = 0;
  bool asked_ = false;  // it asked for room: it may hold bytes or an exemption
  bool unread_ = false;
  bool keyless_ = false;
  BodyShares::Claim claim_;  // what it took while its connection carried no paired request
};

}  // namespace ostrevo::server
