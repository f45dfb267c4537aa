/*
 * Keeps the process-wide budget for request bodies. Each connection has an Account and each body a
 * Lease, and every take and give_back goes through BodyBudget under one mutex. The mutex guards
 * the counts for the process (held_), the connection (held_, counted_) and the lease. A connection
 * whose peer is not yet paired also draws on BodyShares, through a claim its lease keeps: the
 * keyed part, or the keyless part once the lease turns keyless. Once the peer is paired, the claim
 * is released and the body counts only against the budget. A body refused room puts its account on
 * a waiting list, and every give_back that frees bytes or ends a lease wakes all waiting accounts
 * to retry.
 */
#include "transport/body_budget.hpp"

#include "transport/limits.hpp"

#include <algorithm>
#include <utility>

namespace ostrevo::server {

// The keyed shares get what is left after the paired reserve and the keyless part. With capacity
// 100, reserve 20 and keyless 10, they get 70.
BodyBudget::BodyBudget(Sizes sizes, std::function<std::chrono::steady_clock::time_point()> now)
    : capacity_(sizes.capacity),
      per_connection_(sizes.per_connection),
      shares_(std::make_shared<BodyShares>(
          BodyShares::Rules{sizes.capacity - sizes.paired_reserve - sizes.keyless,
                            sizes.per_address, sizes.stall_window, sizes.stall_bytes,
                            sizes.cooldown},
          now)),
      keyless_(std::make_shared<BodyShares>(
          BodyShares::Rules{sizes.keyless, sizes.keyless_per_address, sizes.stall_window,
                            sizes.stall_bytes, sizes.cooldown},
          now)) {}

// Without shares no body counts as unproven, so only the capacity and per-connection limits apply.
BodyBudget::BodyBudget(std::size_t capacity, std::size_t per_connection)
    : capacity_(capacity), per_connection_(per_connection) {}

const std::shared_ptr<BodyBudget>& BodyBudget::process() {
  // Built on the first call and shared by the whole process from then on.
  static const auto budget = std::make_shared<BodyBudget>(
      Sizes{kBodyBudget, kConnectionBodyBudget, kAddressBodyBudget, kPairedBodyReserve,
            kKeylessBodyBudget, kAddressKeylessBodyBudget, scaled(kStallWindow), stall_bytes(),
            scaled(kYieldCooldown)});
  return budget;
}

std::shared_ptr<BodyBudget::Account> BodyBudget::account(std::shared_ptr<Peer> peer) {
  return std::make_shared<Account>(shared_from_this(), std::move(peer));
}

std::size_t BodyBudget::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

void BodyBudget::on_empty(std::function<void()> callback) {
  const std::lock_guard lock(mutex_);
  on_empty_ = std::move(callback);
}

void BodyBudget::on_freed(std::function<void(std::size_t)> callback) {
  const std::lock_guard lock(mutex_);
  on_freed_ = std::move(callback);
}

bool BodyBudget::take(Lease& lease, std::size_t n, Take how, std::size_t leaving) {
  Account& account = *lease.account_;
  // A budget without shares, or an account without a peer, treats every body as proven.
  const bool unproven = shares_ && account.peer_ && !account.peer_->paired();
  // Declared before the lock: closes and wakes run once it is released.
  BodyShares::Effects effects;
  const std::lock_guard lock(mutex_);
  // A connection that proved itself draws on the whole budget: its body leaves the shares.
  if (!unproven && lease.claim_) lease.claim_.release(effects);
  // An unproven lease joins the shares on its first take, in the keyed or keyless part as the
  // lease is marked.
  if (unproven && !lease.claim_) lease.join_shares(account);
  // Bytes that arrived are held, room or not, only for a connection that proved itself;
  // another's are dropped when they find no room, and nothing of theirs waits for it.
  const bool waits = how != Take::arrived;
  // waits is fixed before this rewrite, so an arrived take never queues the account, even when it
  // becomes a room take.
  if (how == Take::arrived) how = unproven ? Take::room : Take::forced;
  if (how == Take::spare) {
    // Reading ahead is for connections that proved themselves: an unproven one receives no
    // more than its small buffer beyond what its body's reader asked for.
    if (unproven) return false;
    // leaving counts only in the check. With n 4096 and leaving 8192, 12288 bytes must be free,
    // but only 4096 are taken.
    const std::size_t wanted = n + leaving;
    const bool connection_exempt = account.exempt_ == lease.id_;
    if (held_ + wanted > capacity_ ||
        (!connection_exempt && account.counted_ + wanted > per_connection_))
      return false;
  } else if (how == Take::forced) {
    if (unproven) lease.claim_.force(n);
  } else {
    // The lease that holds the process exemption is also free of its connection's limit.
    bool process_exempt = exempt_ == lease.id_;
    bool connection_exempt = process_exempt || account.exempt_ == lease.id_;
    if (!connection_exempt && account.counted_ + n > per_connection_ && account.exempt_ == 0) {
      // The connection's one body beyond its budget: what it holds stops counting there.
      account.exempt_ = lease.id_;
      // From here this lease's bytes stop counting for the connection. With counted_ 900, of which
      // this lease holds 600, counted_ drops to 300 and the connection's other bodies find that
      // room again.
      account.counted_ -= lease.held_;
      connection_exempt = true;
    }
    // A body that may still wait for its address's share never takes the one place past the
    // process's budget, which a paired connection's body may need.
    if (!unproven && !process_exempt && held_ + n > capacity_ && exempt_ == 0) {
      // Only one lease in the process passes capacity_ at a time, until it ends.
      exempt_ = lease.id_;
      process_exempt = true;
    }
    const bool fits =
        (process_exempt || held_ + n <= capacity_) &&
        (process_exempt || connection_exempt || account.counted_ + n <= per_connection_);
    if (!fits) {
      // An account is queued once, however many of its leases are refused.
      if (waits && !account.waiting_) {
        account.waiting_ = true;
        waiting_.push_back(account.weak_from_this());
      }
      return false;
    }
    // The shares wake a body that waits for their room themselves.
    if (unproven && !lease.claim_.take(n, waits, effects)) return false;
  }
  lease.held_ += n;
  held_ += n;
  account.held_ += n;
  // An exempt lease's bytes raise held_ but not counted_, so they never squeeze the connection's
  // other bodies.
  if (account.exempt_ != lease.id_) account.counted_ += n;
  return true;
}

void BodyBudget::give_back(Lease& lease, std::size_t n, bool ending) {
  Account& account = *lease.account_;
  BodyShares::Effects effects;
  std::vector<std::function<void()>> wakes;
  std::function<void()> emptied;
  std::function<void(std::size_t)> freed;
  {
    const std::lock_guard lock(mutex_);
    // had makes on_empty fire only when the budget drops to zero, not on a give_back to an already
    // empty budget.
    const bool had = held_ > 0;
    lease.held_ -= n;
    held_ -= n;
    account.held_ -= n;
    if (lease.claim_) lease.claim_.give_back(n, effects);
    if (account.exempt_ != lease.id_) account.counted_ -= n;
    // Ending frees any exemption for the next oversized body. on_freed hears only of bytes a lease
    // still held when it ended.
    if (ending) {
      if (account.exempt_ == lease.id_) account.exempt_ = 0;
      if (exempt_ == lease.id_) exempt_ = 0;
      if (n > 0) freed = on_freed_;
    }
    // A zero give_back that is not an end frees nothing, so no one is woken.
    if (n == 0 && !ending) return;
    // Every waiting account retries; those that still find no room wait again.
    for (const auto& weak : std::exchange(waiting_, {})) {
      if (const auto waiting = weak.lock()) {
        waiting->waiting_ = false;
        if (waiting->wake_) wakes.push_back(waiting->wake_);
      }
    }
    if (had && held_ == 0) emptied = on_empty_;
  }
  // The callbacks run after the lock is released, so they can call back into the budget.
  for (const auto& wake : wakes) wake();
  if (freed) freed(n);
  if (emptied) emptied();
}

BodyBudget::Lease BodyBudget::Account::lease(bool keyless) {
  Lease lease(shared_from_this(), budget_->next_lease_.fetch_add(1, std::memory_order_relaxed));
  lease.keyless_ = keyless;
  return lease;
}

void BodyBudget::Account::set_wake(std::function<void()> wake) {
  const std::lock_guard lock(budget_->mutex_);
  wake_ = std::move(wake);
}

// The holder is made on first use for each kind. Its callback holds the account weakly, so the
// shares never keep a gone connection's account alive.
const std::shared_ptr<BodyShares::Holder>& BodyBudget::Account::holder(bool keyless) {
  auto& holder = keyless ? keyless_holder_ : holder_;
  if (!holder) {
    holder =
        (keyless ? budget_->keyless_ : budget_->shares_)->holder(peer_, [weak = weak_from_this()] {
          if (const auto account = weak.lock()) account->wake();
        });
  }
  return holder;
}

void BodyBudget::Account::wake() {
  std::function<void()> wake;
  {
    const std::lock_guard lock(budget_->mutex_);
    // Copied under the lock and called outside it, so the callback can take the lock itself.
    wake = wake_;
  }
  if (wake) wake();
}

std::size_t BodyBudget::Account::held() const {
  const std::lock_guard lock(budget_->mutex_);
  return held_;
}

// The source is left without an account, so its end() gives nothing back.
BodyBudget::Lease::Lease(Lease&& other) noexcept
    : account_(std::move(other.account_)),
      id_(std::exchange(other.id_, 0)),
      held_(std::exchange(other.held_, 0)),
      asked_(std::exchange(other.asked_, false)),
      unread_(std::exchange(other.unread_, false)),
      keyless_(std::exchange(other.keyless_, false)),
      claim_(std::move(other.claim_)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease being overwritten ends first and returns its bytes.
    end();
    account_ = std::move(other.account_);
    id_ = std::exchange(other.id_, 0);
    held_ = std::exchange(other.held_, 0);
    asked_ = std::exchange(other.asked_, false);
    unread_ = std::exchange(other.unread_, false);
    keyless_ = std::exchange(other.keyless_, false);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

BodyBudget::Lease::~Lease() {
  end();
}

void BodyBudget::Lease::end() {
  if (!account_) return;
  // A lease that never asked holds nothing in the budget. One that did ends even with held_ 0,
  // which clears its exemptions and wakes the waiting accounts.
  if (asked_) account_->budget_->give_back(*this, held_, true);
  claim_ = BodyShares::Claim();
  account_.reset();
  asked_ = false;
}

bool BodyBudget::Lease::take(std::size_t n, Take how, std::size_t leaving) {
  // A lease without an account counts its bytes locally and always succeeds.
  if (!account_) {
    held_ += n;
    return true;
  }
  asked_ = true;
  return account_->budget_->take(*this, n, how, leaving);
}

bool BodyBudget::Lease::try_take(std::size_t n) {
  return take(n, Take::room);
}

bool BodyBudget::Lease::try_take_spare(std::size_t n, std::size_t leaving) {
  return take(n, Take::spare, leaving);
}

void BodyBudget::Lease::force(std::size_t n) {
  take(n, Take::forced);
}

bool BodyBudget::Lease::try_take_arrived(std::size_t n) {
  return take(n, Take::arrived);
}

void BodyBudget::Lease::keyless(std::size_t arrived) {
  // The switch happens once. A lease not yet in the shares joins the keyless part on its first
  // take.
  if (keyless_) return;
  keyless_ = true;
  if (!claim_ || !account_) return;
  Account& account = *account_;
  BodyShares::Effects effects;
  const std::lock_guard lock(account.budget_->mutex_);
  // What arrived stays: it is counted in the keyless part, room or not, as bytes that arrived.
  claim_.release(effects);
  join_shares(account);
  // held_ moves to the keyless claim as forced bytes, and arrived records what already came in.
  claim_.force(held_);
  claim_.received(arrived);
}

void BodyBudget::Lease::join_shares(Account& account) {
  claim_ = account.holder(keyless_)->claim();
  // A lease marked unread passes that on to each new claim.
  if (unread_) claim_.read(false);
}

void BodyBudget::Lease::give_back(std::size_t n) {
  // Clamped, so a larger give_back returns only what the lease holds.
  n = std::min(n, held_);
  if (!account_) {
    held_ -= n;
    return;
  }
  account_->budget_->give_back(*this, n, false);
}

}  // namespace ostrevo::server
