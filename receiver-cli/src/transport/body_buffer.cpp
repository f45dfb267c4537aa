#include "transport/body_buffer.hpp"

#include "transport/body_pool.hpp"
#include "transport/limits.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace ostrevo::server {
namespace {

// The next size of a buffer that holds `reserved` bytes and must reach `end`.
std::size_t next_size(std::size_t reserved, std::size_t end, std::size_t most) {
  const std::size_t doubled = std::max(kBodyFirstStep, reserved > most / 2 ? most : 2 * reserved);
  return std::max(end, std::min(most, doubled));
}

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})),
      hash_(std::exchange(other.hash_, std::nullopt)),
      lease_(std::move(other.lease_)),
      most_(other.most_) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    BodyPool::process().give(std::exchange(bytes_, std::exchange(other.bytes_, {})));
    hash_ = std::exchange(other.hash_, std::nullopt);
    lease_ = std::move(other.lease_);
    most_ = other.most_;
  }
  return *this;
}

BodyBuffer::~BodyBuffer() {
  // Before the lease gives its share back.
  BodyPool::process().give(std::move(bytes_));
}

bool BodyBuffer::reserve_to(std::size_t end) {
  end = std::min(end, most_);
  const std::size_t reserved = lease_.held();
  if (end <= reserved) return true;
  std::size_t target = next_size(reserved, end, most_);
  if (!lease_.try_take(target - reserved)) {
    // Short of room for a whole step, what is needed right now may still fit.
    if (target == end || !lease_.try_take(end - reserved)) return false;
    target = end;
  }
  regrow(target);
  return true;
}

void BodyBuffer::append(std::string_view bytes) {
  add(bytes, true);
}

bool BodyBuffer::try_append(std::string_view bytes) {
  return add(bytes, false);
}

bool BodyBuffer::add(std::string_view bytes, bool forced) {
  const std::size_t end = bytes_.size() + bytes.size();
  if (const std::size_t reserved = lease_.held(); end > reserved) {
    std::size_t target = next_size(reserved, end, std::max(end, most_));
    if (forced) {
      // Bytes that arrived without room asked first (those read with a request's head) are
      // held as they are, without a step of room they did not ask for.
      target = end;
      lease_.force(target - reserved);
    } else if (!lease_.try_take_arrived(target - reserved)) {
      // Short of room for a whole step, the bytes alone may still fit.
      if (target == end || !lease_.try_take_arrived(end - reserved)) return false;
      target = end;
    }
    regrow(target);
  }
  bytes_.append(bytes);
  if (bytes.empty()) return true;
  lease_.received(bytes.size());
  if (!hash_) hash_.emplace();
  hash_->update(bytes);
  return true;
}

void BodyBuffer::regrow(std::size_t capacity) {
  std::string bigger;
  if (auto kept = BodyPool::process().take(capacity)) {
    bigger = std::move(*kept);
  } else {
    // A fresh string reserves exactly what it is asked; growing one in place may round up.
    bigger.reserve(capacity);
  }
  bigger.append(bytes_);
  bytes_.swap(bigger);
  BodyPool::process().give(std::move(bigger));
}

ReceivedBody BodyBuffer::finish() {
  struct Finished {
    Finished(std::string bytes, BodyBudget::Lease lease)
        : bytes(std::move(bytes)), lease(std::move(lease)) {}
    Finished(const Finished&) = delete;
    Finished& operator=(const Finished&) = delete;
    // The buffer goes back to the pool before the lease gives its share back.
    ~Finished() { BodyPool::process().give(std::move(bytes)); }

    std::string bytes;
    BodyBudget::Lease lease;
  };
  lease_.complete();
  std::optional<core::Sha256Digest> digest =
      hash_ ? hash_->finish() : core::Sha256().finish();  // no byte came: the empty body's
  hash_.reset();
  auto finished = std::make_shared<Finished>(std::move(bytes_), std::move(lease_));
  bytes_.clear();
  return {Body(finished, &finished->bytes), digest};
}

void BodyBuffer::clear() {
  BodyPool::process().give(std::exchange(bytes_, {}));
  hash_.reset();
  // A dropped body never grows again: its share, and any exemption it held, go back now.
  lease_ = BodyBudget::Lease();
}

}  // namespace ostrevo::server
