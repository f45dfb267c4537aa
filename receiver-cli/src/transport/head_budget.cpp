#include "transport/head_budget.hpp"

#include "runtime/bounded_count.hpp"
#include "transport/limits.hpp"

#include <utility>

namespace ostrevo::server {

HeadBudget::HeadBudget(std::size_t capacity, std::size_t per_connection)
    : capacity_(capacity), per_connection_(per_connection) {}

const std::shared_ptr<HeadBudget>& HeadBudget::process() {
  static const auto budget = std::make_shared<HeadBudget>(kHeadBudget, kConnectionHeadBudget);
  return budget;
}

std::shared_ptr<HeadBudget::Account> HeadBudget::account() {
  return std::make_shared<Account>(shared_from_this());
}

HeadBudget::Lease HeadBudget::Account::lease() {
  return Lease(shared_from_this());
}

HeadBudget::Lease::Lease(Lease&& other) noexcept
    : account_(std::move(other.account_)), held_(std::exchange(other.held_, 0)) {}

HeadBudget::Lease& HeadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    account_ = std::move(other.account_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool HeadBudget::Lease::try_take(std::size_t n) {
  if (account_) {
    HeadBudget& budget = *account_->budget_;
    if (!add_within(account_->held_, n, budget.per_connection_)) return false;
    if (!add_within(budget.held_, n, budget.capacity_)) {
      account_->held_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
  }
  held_ += n;
  return true;
}

void HeadBudget::Lease::give_back() {
  if (account_ && held_ > 0) {
    account_->held_.fetch_sub(held_, std::memory_order_relaxed);
    account_->budget_->held_.fetch_sub(held_, std::memory_order_relaxed);
  }
  held_ = 0;
}

}  // namespace ostrevo::server
