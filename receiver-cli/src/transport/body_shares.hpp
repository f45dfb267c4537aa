// Room in the body budget for connections that have not carried a paired device's request,
// shared out per peer address (address_key): at most `per_address` for one address (one body of an
// address may grow past it), `capacity` for all of them.
//
// When a body needs room that its address's share or the capacity does not have, progress
// decides who gives way, never size or arrival: a phone's body at full speed is for a moment the
// biggest holder there is (it must arrive whole before its signature can be checked), and a
// trickle is the cheapest way to hold room. A connection with a body still arriving that
// received less than `stall_bytes` of bodies within the last `stall_window` is stalled, unless it
// began to hold room more recently or we hold back every body of it that still arrives: one that
// waits for room having used what it holds, or that no reader takes in yet. The stalled
// connections that received least recently are closed, as many as the newcomer needs, from its
// own address when that address's share is short, from any address when the capacity is. A
// connection that receives steadily is never closed for anybody: while no holder is stalled, the
// newcomer waits, and room that frees goes first to the waiter whose address holds least. What a
// closed connection held counts as free at once; its buffers go within a turn of its loop.
//
// Closing is cheap only while it stays rare, since a closed peer comes straight back: an address
// whose connection was closed for stalling closes only connections of its own address for
// `cooldown`; its newcomers wait for room that frees. A connection whose request has since been
// signed with a paired device's key never gives way: what it holds leaves the count, as the rest
// of the budget is its to draw on. Thread-safe.
#pragma once

#include "http/peer.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrevo::server {

class BodyShares : public std::enable_shared_from_this<BodyShares> {
 public:
  using Clock = std::chrono::steady_clock;
  class Holder;
  class Claim;

  struct Rules {
    std::size_t capacity;
    std::size_t per_address;
    Clock::duration stall_window;
    std::size_t stall_bytes;  // within stall_window
    Clock::duration cooldown;
  };

  // What a change of the shares asks of others: connections to close and waiters to wake. Both
  // post to the connections' loops; they run when this goes out of scope, which callers place
  // before their locks so that it runs after them.
  class Effects {
   public:
    Effects() = default;
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;
    ~Effects();

   private:
    friend class BodyShares;
    std::vector<std::shared_ptr<Peer>> closing_;
    std::vector<std::function<void()>> wakes_;
  };

  explicit BodyShares(Rules rules, std::function<Clock::time_point()> now = Clock::now);
  BodyShares(const BodyShares&) = delete;
  BodyShares& operator=(const BodyShares&) = delete;

  // One connection's standing. `wake` runs (outside every lock) once room may have freed for a
  // body of it that waited.
  std::shared_ptr<Holder> holder(std::shared_ptr<Peer> peer, std::function<void()> wake);

  // Bytes counted in all, and for the address `address` counts as.
  std::size_t held() const;
  std::size_t held_by(const boost::asio::ip::address& address) const;
  // Bodies waiting for room.
  std::size_t waiting() const;

 private:
  struct Entry;
  struct Address {
    std::size_t held = 0;
    std::list<Holder*> holders;
    const Entry* past = nullptr;  // the body past the address's share
    std::list<Entry*> waiters;    // oldest first
  };
  struct Candidate {
    Holder* holder;
    Clock::time_point progressed;
  };

  bool take(Entry& entry, std::size_t n, bool waits, Effects& effects);
  void force(Entry& entry, std::size_t n);
  void give_back(Entry& entry, std::size_t n, Effects& effects);
  void complete(Entry& entry);
  void read(Entry& entry, bool read);
  void leave(Entry& entry, Effects& effects);

  // Under mutex_.
  void enter(Entry& entry);
  // Counts n more, or n fewer, bytes held by the address.
  void add(Address& address, const boost::asio::ip::address& key, std::size_t n);
  void remove(Address& address, const boost::asio::ip::address& key, std::size_t n);
  void recount(Address& address, const boost::asio::ip::address& key, std::size_t held);
  // A holder may stall from `when` on.
  void may_stall_at(Clock::time_point when) {
    stalls_known_until_ = std::min(stalls_known_until_, when);
  }
  void uncount(Entry& entry);
  void uncount_holder(Holder& holder, bool gave_way);
  void uncount_paired(Address& address, Effects& effects);
  void stop_waiting(Entry& entry);
  void wake_if_proven(const Holder& holder, Effects& effects);
  void prune();
  void release_earmark(Entry& entry);
  // Closes stalled connections other than `asking`, of `address` alone or of every address,
  // until `wanted()` is within `bound`. False, closing none, when the stalled ones hold less;
  // `retry` is then no later than when the next one could have stalled.
  template <class Wanted>
  bool make_room(Address* address, const Holder& asking, Wanted wanted, std::size_t bound,
                 Clock::time_point& retry, Effects& effects);
  // Every body of the connection that still arrives is held back by us: it waits for room
  // having used what it holds, or nobody reads it yet.
  static bool paused(const Holder& holder);
  // Every body of the connection that still arrives is one that no reader takes in yet.
  static bool unread(const Holder& holder);
  // After a change of what `holder` holds back: a pause starts, or the time it lasted is
  // left out of the holder's stall clock.
  void repause(Holder& holder, bool was_paused);
  void held_back(Entry& entry, bool waiting, bool unread);
  bool cooled(const boost::asio::ip::address& key, Clock::time_point now);
  // Earmarks freed room for waiters, those of the addresses that hold least first, and wakes them.
  void hand_out(Effects& effects);
  std::size_t free_room() const { return capacity_ - std::min(capacity_, held_ + earmarked_); }

  const std::size_t capacity_;
  const std::size_t per_address_;
  const Clock::duration stall_window_;
  const std::size_t stall_bytes_;
  const Clock::duration cooldown_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t earmarked_ = 0;  // freed room set aside for woken waiters until they ask again
  std::size_t waiting_ = 0;
  std::unordered_map<boost::asio::ip::address, Address> addresses_;
  std::list<Holder*> holders_;  // every connection that holds a counted claim
  // Until `stalls_known_until_`, the stalled holders hold at most `stalled_at_most_`: a scan of
  // every holder sets both, what is taken since adds to the bound, and a holder that may stall
  // sooner brings the time forward. A body that needs more than that fails without a scan.
  Clock::time_point stalls_known_until_{};
  std::size_t stalled_at_most_ = 0;
  // Addresses with waiting bodies, those that hold least first.
  std::set<std::pair<std::size_t, boost::asio::ip::address>> waiting_addresses_;
  std::vector<boost::asio::ip::address> emptied_;  // addresses that may have nothing left
  // Addresses whose connection was closed for stalling, until when they close no other's.
  std::unordered_map<boost::asio::ip::address, Clock::time_point> cooled_;
};

// One connection: what its bodies received lately, and which of its claims count.
class BodyShares::Holder : public std::enable_shared_from_this<Holder> {
 public:
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // A share for one body of this connection, empty at first.
  Claim claim();
  // Counts body bytes that arrived; takes no lock.
  void received(std::size_t n);

 private:
  friend class BodyShares;
  Holder(std::shared_ptr<BodyShares> shares, std::shared_ptr<Peer> peer, std::function<void()> wake)
      : shares_(std::move(shares)),
        peer_(std::move(peer)),
        key_(peer_->key()),
        wake_(std::move(wake)) {}

  const std::shared_ptr<BodyShares> shares_;
  const std::shared_ptr<Peer> peer_;
  const boost::asio::ip::address key_;
  const std::function<void()> wake_;
  std::atomic<std::uint64_t> received_ = 0;
  // When the bytes received last passed a multiple of stall_bytes, or the connection began to
  // hold room, whichever came later.
  std::atomic<Clock::rep> progressed_ = 0;
  // Under the shares' mutex.
  std::list<Entry*> entries_;  // counted claims
  std::size_t held_ = 0;
  std::size_t open_ = 0;       // counted claims whose bodies still arrive
  std::size_t held_back_ = 0;  // of those, the ones waiting for room or not read yet
  std::size_t unread_ = 0;     // of those, the ones not read yet
  std::size_t waiters_ = 0;    // its bodies waiting for room
  Clock::time_point paused_since_{};
  std::list<Holder*>::iterator in_address_;
  std::list<Holder*>::iterator in_all_;
};

// One body's part of the shares; what it holds goes back when it is destroyed. Used by one owner
// at a time.
class BodyShares::Claim {
 public:
  Claim() = default;
  Claim(Claim&& other) noexcept = default;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  explicit operator bool() const { return entry_ != nullptr; }
  // Takes n more bytes within the address's share and the capacity, closing stalled connections
  // when that makes the room. Otherwise takes nothing and answers false; with `waits`, the body
  // waits for room and its holder is woken when some may be its.
  bool take(std::size_t n, bool waits, Effects& effects);
  // Counts n bytes that already arrived, room or not.
  void force(std::size_t n);
  // Gives back n bytes, or what the claim still counts when that is less.
  void give_back(std::size_t n, Effects& effects);
  void received(std::size_t n);
  // The body arrived whole: it no longer receives, and its connection is not judged by it.
  void complete();
  // Whether a reader takes the body's bytes in: until one does, nothing more of it can come
  // (an HTTP/2 stream's first window), which is not its connection's doing.
  void read(bool read);
  // Leaves the shares now (the connection carried a paired request, say).
  void release(Effects& effects);
  // After a take that found no room: when room might be made, once a holder could have stalled.
  // Room that frees wakes the holder sooner.
  Clock::time_point retry_at() const;

 private:
  friend class BodyShares;
  explicit Claim(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

  std::shared_ptr<Entry> entry_;
};

struct BodyShares::Entry {
  std::shared_ptr<Holder> holder;
  std::size_t held = 0;
  bool counted = false;  // in its holder's entries: neither gave way, nor left, nor paired
  bool gave_way = false;
  bool complete = false;
  bool waiting = false;
  bool unread = false;  // no reader takes its bytes in yet
  bool back = false;    // held back by us: counted in its holder's held_back_ while open
  std::atomic<std::size_t> arrived = 0;  // its bytes that arrived
  std::size_t need = 0;                  // while waiting
  std::size_t earmarked = 0;             // freed room set aside for it
  Clock::time_point retry_at{};
  std::list<Entry*>::iterator in_holder;
  std::list<Entry*>::iterator in_waiters;
};

}  // namespace ostrevo::server
