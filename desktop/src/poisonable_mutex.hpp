// A mutex around a value that remembers when a holder left by an exception: later takers see
// the mark and decide for themselves whether the value can still be trusted.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace ostrevo {

struct PoisonedLock {};

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // The lock is released again before a poisoned result is returned.
  std::expected<Guard, PoisonedLock> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(PoisonedLock{});
    return guard;
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace ostrevo
