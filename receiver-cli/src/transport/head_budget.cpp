/*
 * Charges request-head bytes against up to three counts. Every lease with an account counts its
 * bytes per connection (Account::held_) and per process (HeadBudget::held_). Connections without a
 * paired request also draw on the address shares, which start below capacity by paired_reserve. A
 * Lease tracks one head's bytes and how many of them came from the shares, so release_to returns
 * exactly those. An Account routes its connection's share traffic through one Claim, taking room
 * in share_step steps and returning any spare beyond one step.
 */
#include "transport/head_budget.hpp"

#include "runtime/bounded_count.hpp"
#include "transport/limits.hpp"

#include <algorithm>
#include <utility>

namespace ostrevo::server {

HeadBudget::HeadBudget(Sizes sizes)
    : sizes_(sizes),
      shares_(std::make_shared<AddressShares>(sizes.capacity - sizes.paired_reserve,
                                              sizes.per_address)) {}

const std::shared_ptr<HeadBudget>& HeadBudget::process() {
  static const auto budget = std::make_shared<HeadBudget>(Sizes{
      kHeadBudget, kConnectionHeadBudget, kAddressHeadBudget, kPairedHeadReserve, kHeadShareStep});
  return budget;
}

std::shared_ptr<HeadBudget::Account> HeadBudget::account(std::shared_ptr<Peer> peer) {
  // An absent peer becomes one from the unspecified address, so every account has a peer to key
  // the shares by.
  if (!peer) peer = std::make_shared<Peer>(boost::asio::ip::address());
  return std::make_shared<Account>(shared_from_this(), std::move(peer));
}

HeadBudget::Lease HeadBudget::Account::lease() {
  return Lease(shared_from_this());
}

bool HeadBudget::Account::take_shared(std::size_t n) {
  const std::lock_guard lock(mutex_);
  if (claimed_ - used_ < n) {
    // The claim opens on first need, so an account whose heads never draw on the shares never
    // touches them.
    if (!claim_) claim_ = budget_->shares_->claim(peer_);
    const std::size_t missing = n - (claimed_ - used_);
    // A whole step when there is room for it; what is missing when only that fits.
    const std::size_t step = std::max(missing, budget_->sizes_.share_step);
    if (claim_.take(step)) {
      claimed_ += step;
    } else if (step > missing && claim_.take(missing)) {
      claimed_ += missing;
    } else {
      return false;
    }
  }
  used_ += n;
  return true;
}

void HeadBudget::Account::give_shared(std::size_t n) {
  const std::lock_guard lock(mutex_);
  // Clamped, so giving back more than used_ leaves it at zero instead of wrapping.
  used_ -= std::min(n, used_);
  const std::size_t keep = budget_->sizes_.share_step;
  // Claimed 10000, used 2000 and step 4096: 3904 goes back, leaving 6096 claimed.
  if (claimed_ - used_ > keep) {
    const std::size_t spare = claimed_ - used_ - keep;
    claim_.give_back(spare);
    claimed_ -= spare;
  }
}

HeadBudget::Lease::Lease(Lease&& other) noexcept
    : account_(std::move(other.account_)),
      held_(std::exchange(other.held_, 0)),
      shared_(std::exchange(other.shared_, 0)) {}

HeadBudget::Lease& HeadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back what this lease holds before taking over the other lease's bytes.
    release_to(0);
    account_ = std::move(other.account_);
    held_ = std::exchange(other.held_, 0);
    shared_ = std::exchange(other.shared_, 0);
  }
  return *this;
}

bool HeadBudget::Lease::try_take(std::size_t n) {
  if (account_) {
    HeadBudget& budget = *account_->budget_;
    const Sizes& sizes = budget.sizes_;
    // A paired phone's connection draws on the whole budget; others take their room from the
    // shares, which keep the reserve and yield per address.
    const bool paired = account_->peer_->paired();
    // Each later failure subtracts what the earlier checks added, so a false answer leaves nothing
    // held.
    if (!add_within(account_->held_, n, sizes.per_connection)) return false;
    if (!add_within(budget.held_, n, sizes.capacity)) {
      account_->held_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    // Bytes taken while paired are not counted in shared_, so release_to returns to the shares
    // only what they lent.
    if (!paired) {
      if (!account_->take_shared(n)) {
        account_->held_.fetch_sub(n, std::memory_order_relaxed);
        budget.held_.fetch_sub(n, std::memory_order_relaxed);
        return false;
      }
      shared_ += n;
    }
  }
  // A lease without an account counts its bytes but checks no limit.
  held_ += n;
  return true;
}

bool HeadBudget::Lease::hold(std::size_t n) {
  // Shrinking always succeeds.
  if (n <= held_) {
    release_to(n);
    return true;
  }
  return try_take(n - held_);
}

void HeadBudget::Lease::release_to(std::size_t n) {
  if (n >= held_) return;
  const std::size_t freed = held_ - n;
  if (account_) {
    // The shared part is freed first. Holding 500 with 300 shared, release_to(100) returns 300 to
    // the share and takes 400 off both held counts.
    const std::size_t from_share = std::min(freed, shared_);
    if (from_share > 0) account_->give_shared(from_share);
    shared_ -= from_share;
    account_->held_.fetch_sub(freed, std::memory_order_relaxed);
    account_->budget_->held_.fetch_sub(freed, std::memory_order_relaxed);
  }
  held_ = n;
}

}  // namespace ostrevo::server
