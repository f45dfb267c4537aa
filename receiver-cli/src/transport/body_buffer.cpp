#include "transport/body_buffer.hpp"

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
  const std::size_t end = bytes_.size() + bytes.size();
  if (const std::size_t reserved = lease_.held(); end > reserved) {
    const std::size_t target = next_size(reserved, end, std::max(end, most_));
    lease_.force(target - reserved);
    regrow(target);
  }
  bytes_.append(bytes);
}

void BodyBuffer::regrow(std::size_t capacity) {
  // A fresh string reserves exactly what it is asked; growing one in place may round up.
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(bytes_);
  bytes_.swap(bigger);
}

Body BodyBuffer::finish() {
  struct Finished {
    std::string bytes;
    BodyBudget::Lease lease;
  };
  auto finished = std::make_shared<Finished>(std::move(bytes_), std::move(lease_));
  bytes_.clear();
  return Body(finished, &finished->bytes);
}

void BodyBuffer::clear() {
  std::string().swap(bytes_);
  // A dropped body never grows again: its share, and any exemption it held, go back now.
  lease_ = BodyBudget::Lease();
}

}  // namespace ostrevo::server
