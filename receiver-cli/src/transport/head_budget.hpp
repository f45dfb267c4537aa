// Request heads held in memory, counted against one budget for the whole process and one for
// each connection (limits.hpp: kHeadBudget, kConnectionHeadBudget). A head takes its room as its
// fields arrive and keeps it until its request is answered; a head that finds no room is
// refused, never waited for, so nothing here has a wait to bound. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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

  HeadBudget(std::size_t capacity, std::size_t per_connection);
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // The budget of every connection of this process.
  static const std::shared_ptr<HeadBudget>& process();

  // A connection's share.
  std::shared_ptr<Account> account();
  // Bytes held by all heads.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  const std::size_t capacity_;
  const std::size_t per_connection_;
  std::atomic<std::size_t> held_ = 0;
};

class HeadBudget::Account : public std::enable_shared_from_this<Account> {
 public:
  explicit Account(std::shared_ptr<HeadBudget> budget) : budget_(std::move(budget)) {}
  // A share for one head, empty at first.
  Lease lease();
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  std::shared_ptr<HeadBudget> budget_;
  std::atomic<std::size_t> held_ = 0;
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
  ~Lease() { give_back(); }

  // Takes n more bytes when both the connection's and the process's budget have room;
  // otherwise takes nothing and answers false.
  bool try_take(std::size_t n);
  std::size_t held() const { return held_; }

 private:
  void give_back();

  std::shared_ptr<Account> account_;
  std::size_t held_ = 0;
};

}  // namespace ostrevo::server
