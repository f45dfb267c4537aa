#include "transport/head_budget.hpp"

#include "runtime/bounded_count.hpp"
#include "transport/limits.hpp"

#include <algorithm>
#include <utility>

namespace ostrevo::server {

HeadBudget::HeadBudget(Sizes sizes) : sizes_(sizes) {}

const std::shared_ptr<HeadBudget>& HeadBudget::process() {
  static const auto budget = std::make_shared<HeadBudget>(
      Sizes{kHeadBudget, kConnectionHeadBudget, kAddressHeadBudget, kPairedHeadReserve});
  return budget;
}

std::shared_ptr<HeadBudget::Account> HeadBudget::account(std::shared_ptr<Peer> peer) {
  if (!peer) peer = std::make_shared<Peer>(boost::asio::ip::address());
  return std::make_shared<Account>(shared_from_this(), std::move(peer));
}

HeadBudget::Lease HeadBudget::Account::lease() {
  return Lease(shared_from_this());
}

HeadBudget::Lease::Lease(Lease&& other) noexcept
    : account_(std::move(other.account_)),
      held_(std::exchange(other.held_, 0)),
      address_held_(std::exchange(other.address_held_, 0)) {}

HeadBudget::Lease& HeadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release_to(0);
    account_ = std::move(other.account_);
    held_ = std::exchange(other.held_, 0);
    address_held_ = std::exchange(other.address_held_, 0);
  }
  return *this;
}

bool HeadBudget::Lease::try_take(std::size_t n) {
  if (account_) {
    HeadBudget& budget = *account_->budget_;
    const Sizes& sizes = budget.sizes_;
    Peer& peer = *account_->peer_;
    // A paired phone's connection draws on the whole budget; others leave the reserve alone
    // and stay within their address's share.
    const bool paired = peer.paired();
    auto& address = peer.share().head_bytes;
    if (!add_within(account_->held_, n, sizes.per_connection)) return false;
    if (!paired && !add_within(address, n, sizes.per_address)) {
      account_->held_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    const std::size_t process = paired ? sizes.capacity : sizes.capacity - sizes.paired_reserve;
    if (!add_within(budget.held_, n, process)) {
      account_->held_.fetch_sub(n, std::memory_order_relaxed);
      if (!paired) address.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    if (!paired) address_held_ += n;
  }
  held_ += n;
  return true;
}

bool HeadBudget::Lease::hold(std::size_t n) {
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
    const std::size_t from_address = std::min(freed, address_held_);
    account_->peer_->share().head_bytes.fetch_sub(from_address, std::memory_order_relaxed);
    address_held_ -= from_address;
    account_->held_.fetch_sub(freed, std::memory_order_relaxed);
    account_->budget_->held_.fetch_sub(freed, std::memory_order_relaxed);
  }
  held_ = n;
}

}  // namespace ostrevo::server
