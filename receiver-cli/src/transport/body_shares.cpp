#include "transport/body_shares.hpp"

#include "runtime/address_key.hpp"

#include <algorithm>

namespace ostrevo::server {
namespace {

// Waiters looked at each time room frees: enough to hand out what one body frees, few enough
// that a crowd of waiters costs little under the lock.
constexpr std::size_t kWaitersLookedAt = 64;
// Addresses remembered for their cooldown before the expired ones are swept.
constexpr std::size_t kCooledSweep = 4096;

BodyShares::Clock::time_point from_rep(BodyShares::Clock::rep rep) {
  return BodyShares::Clock::time_point(BodyShares::Clock::duration(rep));
}

}  // namespace

BodyShares::Effects::~Effects() {
  for (const auto& peer : closing_) peer->evict();
  for (const auto& wake : wakes_)
    if (wake) wake();
}

BodyShares::BodyShares(Rules rules, std::function<Clock::time_point()> now)
    : capacity_(rules.capacity),
      per_address_(rules.per_address),
      stall_window_(rules.stall_window),
      stall_bytes_(std::max<std::size_t>(1, rules.stall_bytes)),
      cooldown_(rules.cooldown),
      now_(std::move(now)) {}

std::shared_ptr<BodyShares::Holder> BodyShares::holder(std::shared_ptr<Peer> peer,
                                                       std::function<void()> wake) {
  return std::shared_ptr<Holder>(new Holder(shared_from_this(), std::move(peer), std::move(wake)));
}

std::size_t BodyShares::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyShares::held_by(const boost::asio::ip::address& address) const {
  const std::lock_guard lock(mutex_);
  const auto found = addresses_.find(address_key(address));
  return found == addresses_.end() ? 0 : found->second.held;
}

std::size_t BodyShares::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

bool BodyShares::take(Entry& entry, std::size_t n, bool waits, Effects& effects) {
  const std::lock_guard lock(mutex_);
  if (entry.gave_way) return false;
  Holder& holder = *entry.holder;
  Address& address = addresses_[holder.key_];
  bool past = false;
  bool fits = true;
  // When to ask again if no room can be made now: once a holder could have stalled.
  auto retry = Clock::time_point::max();
  if (address.held + n > per_address_) {
    // Room that the address's paired connections took before they were paired is theirs now.
    uncount_paired(address, effects);
    if (address.held + n > per_address_) {
      if (address.past == nullptr || address.past == &entry) {
        past = true;
      } else {
        fits = make_room(
            &address, holder, [&] { return address.held + n; }, per_address_, retry, effects);
      }
    }
  }
  if (fits) {
    // Room freed for woken waiters stays theirs until they ask again.
    const std::size_t others = earmarked_ - entry.earmarked;
    if (held_ + others + n > capacity_) {
      // An address whose connection was just closed for stalling closes only its own.
      const bool own = cooled(holder.key_, now_());
      fits = make_room(
          own ? &address : nullptr, holder, [&] { return held_ + others + n; }, capacity_, retry,
          effects);
    }
  }
  if (!fits) {
    const auto now = now_();
    entry.retry_at = std::clamp(retry, now + stall_window_ / 16, now + stall_window_);
    // A smaller ask may follow a larger one that missed: the room set aside stays for it.
    if (n <= entry.earmarked) {
      release_earmark(entry);
      hand_out(effects);
    }
    if (waits) {
      if (!entry.waiting) {
        if (address.waiters.empty()) waiting_addresses_.insert({address.held, holder.key_});
        entry.in_waiters = address.waiters.insert(address.waiters.end(), &entry);
        ++waiting_;
        ++holder.waiters_;
        held_back(entry, true, entry.unread);
      }
      entry.need = n;
    } else if (address.holders.empty()) {
      emptied_.push_back(holder.key_);
    }
    prune();
    return false;
  }
  release_earmark(entry);
  stop_waiting(entry);
  if (!entry.counted) enter(entry);
  if (past) address.past = &entry;
  add(address, holder.key_, n);
  entry.held += n;
  holder.held_ += n;
  // What the closed connections held beyond this body's need goes to the waiters.
  hand_out(effects);
  prune();
  return true;
}

void BodyShares::force(Entry& entry, std::size_t n) {
  const std::lock_guard lock(mutex_);
  if (entry.gave_way) return;
  if (!entry.counted) enter(entry);
  Holder& holder = *entry.holder;
  add(addresses_.at(holder.key_), holder.key_, n);
  entry.held += n;
  holder.held_ += n;
}

void BodyShares::give_back(Entry& entry, std::size_t n, Effects& effects) {
  const std::lock_guard lock(mutex_);
  wake_if_proven(*entry.holder, effects);
  if (!entry.counted) return;
  n = std::min(n, entry.held);
  if (n == 0) return;
  Holder& holder = *entry.holder;
  remove(addresses_.at(holder.key_), holder.key_, n);
  entry.held -= n;
  holder.held_ -= n;
  hand_out(effects);
}

void BodyShares::complete(Entry& entry) {
  const std::lock_guard lock(mutex_);
  if (entry.complete) return;
  stop_waiting(entry);
  held_back(entry, false, false);
  const bool was_paused = paused(*entry.holder);
  entry.complete = true;
  if (!entry.counted) return;
  --entry.holder->open_;
  repause(*entry.holder, was_paused);
}

void BodyShares::read(Entry& entry, bool read) {
  const std::lock_guard lock(mutex_);
  held_back(entry, entry.waiting, !read);
}

void BodyShares::leave(Entry& entry, Effects& effects) {
  const std::lock_guard lock(mutex_);
  wake_if_proven(*entry.holder, effects);
  const bool freed = entry.earmarked > 0 || entry.held > 0;
  release_earmark(entry);
  stop_waiting(entry);
  if (entry.counted) uncount(entry);
  entry.gave_way = true;  // nothing more is taken for it
  if (freed) hand_out(effects);
  prune();
}

void BodyShares::enter(Entry& entry) {
  Holder& holder = *entry.holder;
  Address& address = addresses_[holder.key_];
  if (holder.entries_.empty()) {
    // A connection that begins to hold room is judged from here on, after a window's grace; a
    // connection of an address whose connection was just closed for stalling, likely the same
    // peer come straight back, gets only an eighth of it: a phone's body at full speed shows
    // its progress within milliseconds.
    const auto now = now_();
    const auto grace = cooled(holder.key_, now) ? stall_window_ / 8 : stall_window_;
    const auto began = now - (stall_window_ - grace);
    holder.progressed_.store(began.time_since_epoch().count(), std::memory_order_relaxed);
    may_stall_at(began + stall_window_);
    holder.in_address_ = address.holders.insert(address.holders.end(), &holder);
    holder.in_all_ = holders_.insert(holders_.end(), &holder);
  }
  entry.in_holder = holder.entries_.insert(holder.entries_.end(), &entry);
  entry.counted = true;
  if (entry.complete) return;
  const bool was_paused = paused(holder);
  ++holder.open_;
  if (entry.back) ++holder.held_back_;
  if (entry.unread) ++holder.unread_;
  repause(holder, was_paused);
  if (holder.open_ == 1) {
    // A connection whose bodies had all arrived is judged again by its last progress.
    may_stall_at(from_rep(holder.progressed_.load(std::memory_order_relaxed)) + stall_window_);
  }
}

void BodyShares::add(Address& address, const boost::asio::ip::address& key, std::size_t n) {
  if (n == 0) return;
  held_ += n;
  // The taker may be a stalled holder.
  stalled_at_most_ += n;
  recount(address, key, address.held + n);
}

void BodyShares::remove(Address& address, const boost::asio::ip::address& key, std::size_t n) {
  if (n == 0) return;
  held_ -= n;
  recount(address, key, address.held - n);
}

void BodyShares::recount(Address& address, const boost::asio::ip::address& key, std::size_t held) {
  // An address with waiters keeps its place among them, by what it holds.
  const bool waiting = !address.waiters.empty();
  if (waiting) waiting_addresses_.erase({address.held, key});
  address.held = held;
  if (waiting) waiting_addresses_.insert({address.held, key});
}

void BodyShares::uncount(Entry& entry) {
  Holder& holder = *entry.holder;
  const auto found = addresses_.find(holder.key_);
  Address& address = found->second;
  stop_waiting(entry);
  const bool was_paused = paused(holder);
  remove(address, holder.key_, entry.held);
  holder.held_ -= entry.held;
  entry.held = 0;
  if (address.past == &entry) address.past = nullptr;
  if (!entry.complete) {
    --holder.open_;
    if (entry.back) --holder.held_back_;
    if (entry.unread) --holder.unread_;
  }
  holder.entries_.erase(entry.in_holder);
  entry.counted = false;
  if (!holder.entries_.empty()) {
    repause(holder, was_paused);
    return;
  }
  address.holders.erase(holder.in_address_);
  holders_.erase(holder.in_all_);
  if (address.holders.empty()) emptied_.push_back(holder.key_);
}

void BodyShares::uncount_holder(Holder& holder, bool gave_way) {
  // Uncounting the last entry may take the holder off the lists being walked: copy first.
  const std::vector<Entry*> entries(holder.entries_.begin(), holder.entries_.end());
  for (Entry* entry : entries) {
    release_earmark(*entry);
    uncount(*entry);
    entry->gave_way = entry->gave_way || gave_way;
  }
}

void BodyShares::uncount_paired(Address& address, Effects& effects) {
  std::vector<Holder*> paired;
  for (Holder* holder : address.holders)
    if (holder->peer_->paired()) paired.push_back(holder);
  for (Holder* holder : paired) uncount_holder(*holder, false);
  if (!paired.empty()) hand_out(effects);
}

void BodyShares::stop_waiting(Entry& entry) {
  if (!entry.waiting) return;
  Holder& holder = *entry.holder;
  const auto& key = holder.key_;
  Address& address = addresses_.at(key);
  address.waiters.erase(entry.in_waiters);
  --waiting_;
  --holder.waiters_;
  held_back(entry, false, entry.unread);
  if (!address.waiters.empty()) return;
  waiting_addresses_.erase({address.held, key});
  if (address.holders.empty()) emptied_.push_back(key);
}

void BodyShares::wake_if_proven(const Holder& holder, Effects& effects) {
  // A body of a connection that proved itself ended: its other bodies waiting here draw on the
  // whole budget now, and ask again at once.
  if (holder.waiters_ > 0 && holder.peer_->paired()) effects.wakes_.push_back(holder.wake_);
}

void BodyShares::prune() {
  // Addresses without holders or waiters leave the map, so it holds at most one entry per body.
  for (const auto& key : std::exchange(emptied_, {})) {
    const auto found = addresses_.find(key);
    if (found != addresses_.end() && found->second.holders.empty() && found->second.waiters.empty())
      addresses_.erase(found);
  }
}

void BodyShares::release_earmark(Entry& entry) {
  earmarked_ -= entry.earmarked;
  entry.earmarked = 0;
}

bool BodyShares::paused(const Holder& holder) {
  return holder.open_ > 0 && holder.held_back_ == holder.open_;
}

bool BodyShares::unread(const Holder& holder) {
  return holder.open_ > 0 && holder.unread_ == holder.open_;
}

void BodyShares::held_back(Entry& entry, bool waiting, bool unread) {
  if (entry.counted && !entry.complete && unread != entry.unread) {
    if (unread) {
      ++entry.holder->unread_;
    } else {
      --entry.holder->unread_;
      // Judged again from here on, by its last progress.
      may_stall_at(from_rep(entry.holder->progressed_.load(std::memory_order_relaxed)) +
                   stall_window_);
    }
  }
  entry.waiting = waiting;
  entry.unread = unread;
  // A body that waits for room having sent little of what it holds (a stream's window taken on
  // its first byte, say) holds room it does not use: that stall is its own.
  const bool back =
      unread ||
      (waiting && (entry.back || 2 * entry.arrived.load(std::memory_order_relaxed) >= entry.held));
  if (back == entry.back) return;
  entry.back = back;
  if (!entry.counted || entry.complete) return;
  Holder& holder = *entry.holder;
  const bool was_paused = paused(holder);
  if (back) {
    ++holder.held_back_;
  } else {
    --holder.held_back_;
  }
  repause(holder, was_paused);
}

void BodyShares::repause(Holder& holder, bool was_paused) {
  const bool is_paused = paused(holder);
  if (is_paused == was_paused) return;
  const auto now = now_();
  if (is_paused) {
    holder.paused_since_ = now;
    return;
  }
  // The time we held it back is not its own: its stall clock skips it.
  const auto progressed = from_rep(holder.progressed_.load(std::memory_order_relaxed));
  const auto resumed = std::min(now, progressed + (now - holder.paused_since_));
  holder.progressed_.store(resumed.time_since_epoch().count(), std::memory_order_relaxed);
  may_stall_at(resumed + stall_window_);
}

bool BodyShares::cooled(const boost::asio::ip::address& key, Clock::time_point now) {
  const auto found = cooled_.find(key);
  if (found == cooled_.end()) return false;
  if (found->second > now) return true;
  cooled_.erase(found);
  return false;
}

template <class Wanted>
bool BodyShares::make_room(Address* address, const Holder& asking, Wanted wanted, std::size_t bound,
                           Clock::time_point& retry, Effects& effects) {
  const auto now = now_();
  if (address == nullptr && now < stalls_known_until_ && wanted() - bound > stalled_at_most_) {
    retry = std::min(retry, stalls_known_until_);
    return false;
  }
  const std::list<Holder*>& scope = address != nullptr ? address->holders : holders_;
  std::vector<Candidate> candidates;
  std::vector<Holder*> paired;
  std::size_t stalled_held = 0;      // by the candidates
  std::size_t all_stalled_held = 0;  // the asking connection's included
  // When the next holder could stall: for the asker's retry, and for what the scan tells others.
  auto earliest = Clock::time_point::max();
  auto known_until = Clock::time_point::max();
  for (Holder* holder : scope) {
    if (holder->peer_->paired()) {
      paired.push_back(holder);
      continue;
    }
    const auto progressed = from_rep(holder->progressed_.load(std::memory_order_relaxed));
    // Only a connection whose body still arrives is judged: one whose bodies all arrived is
    // being answered, and frees its room when it is (enter() looks again when it opens one),
    // and one that no reader takes in yet can send nothing more. One whose every arriving body
    // waits for room, having used what it holds, yields to none of its own address's: they
    // would only trade places. Against other addresses' newcomers its wait counts as a stall,
    // or a part full of waiting bodies would keep every newcomer out until their deadlines.
    if (holder->open_ == 0 || unread(*holder) || (address != nullptr && paused(*holder))) continue;
    const auto stalls_at = progressed + stall_window_;
    if (stalls_at > now) {
      earliest = std::min(earliest, stalls_at);
      known_until = std::min(known_until, stalls_at);
      continue;
    }
    all_stalled_held += holder->held_;
    // The asking connection is never closed for itself, but another may ask later.
    if (holder->held_ == 0 || holder == &asking) {
      earliest = std::min(earliest, stalls_at);
      continue;
    }
    candidates.push_back({holder, progressed});
    stalled_held += holder->held_;
  }
  for (Holder* holder : paired) uncount_holder(*holder, false);
  if (address == nullptr) {
    stalls_known_until_ = known_until;
    stalled_at_most_ = all_stalled_held;
  }
  if (wanted() <= bound) return true;
  if (wanted() - bound > stalled_held) {
    retry = std::min(retry, earliest);
    return false;
  }
  // The connections that received least recently go first.
  std::ranges::stable_sort(candidates, {}, &Candidate::progressed);
  for (const Candidate& candidate : candidates) {
    if (wanted() <= bound) break;
    Holder& holder = *candidate.holder;
    if (cooled_.size() >= kCooledSweep)
      std::erase_if(cooled_, [&](const auto& cooled) { return cooled.second <= now; });
    cooled_[holder.key_] = now + cooldown_;
    effects.closing_.push_back(holder.peer_);
    uncount_holder(holder, true);
  }
  return true;
}

void BodyShares::hand_out(Effects& effects) {
  std::size_t free = free_room();
  if (free == 0 || waiting_addresses_.empty()) return;
  std::size_t looked_at = 0;
  for (const auto& [held, key] : waiting_addresses_) {
    const Address& address = addresses_.at(key);
    for (Entry* waiter : address.waiters) {
      if (++looked_at > kWaitersLookedAt) return;
      // Woken already and not yet back, or short of room in its address's share still.
      if (waiter->earmarked > 0 || waiter->need > free) continue;
      if (address.held + waiter->need > per_address_ && address.past != nullptr &&
          address.past != waiter)
        continue;
      waiter->earmarked = waiter->need;
      earmarked_ += waiter->need;
      free -= waiter->need;
      effects.wakes_.push_back(waiter->holder->wake_);
      if (free == 0) return;
    }
  }
}

BodyShares::Claim BodyShares::Holder::claim() {
  auto entry = std::make_shared<Entry>();
  entry->holder = shared_from_this();
  return Claim(std::move(entry));
}

void BodyShares::Holder::received(std::size_t n) {
  const std::uint64_t before = received_.fetch_add(n, std::memory_order_relaxed);
  const std::size_t step = shares_->stall_bytes_;
  if ((before + n) / step != before / step)
    progressed_.store(shares_->now_().time_since_epoch().count(), std::memory_order_relaxed);
}

BodyShares::Claim& BodyShares::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (entry_) {
      Effects effects;
      entry_->holder->shares_->leave(*entry_, effects);
    }
    entry_ = std::move(other.entry_);
  }
  return *this;
}

BodyShares::Claim::~Claim() {
  if (!entry_) return;
  Effects effects;
  entry_->holder->shares_->leave(*entry_, effects);
}

bool BodyShares::Claim::take(std::size_t n, bool waits, Effects& effects) {
  return entry_->holder->shares_->take(*entry_, n, waits, effects);
}

void BodyShares::Claim::force(std::size_t n) {
  entry_->holder->shares_->force(*entry_, n);
}

void BodyShares::Claim::give_back(std::size_t n, Effects& effects) {
  entry_->holder->shares_->give_back(*entry_, n, effects);
}

void BodyShares::Claim::received(std::size_t n) {
  entry_->arrived.fetch_add(n, std::memory_order_relaxed);
  entry_->holder->received(n);
}

void BodyShares::Claim::complete() {
  entry_->holder->shares_->complete(*entry_);
}

BodyShares::Clock::time_point BodyShares::Claim::retry_at() const {
  const std::lock_guard lock(entry_->holder->shares_->mutex_);
  return entry_->retry_at;
}

void BodyShares::Claim::read(bool read) {
  entry_->holder->shares_->read(*entry_, read);
}

void BodyShares::Claim::release(Effects& effects) {
  if (!entry_) return;
  entry_->holder->shares_->leave(*entry_, effects);
  entry_.reset();
}

}  // namespace ostrevo::server
