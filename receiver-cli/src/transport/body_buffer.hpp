// A request body as it arrives: one buffer that grows with its bytes, and the share of the
// body budget that buffer holds. The buffer starts at kBodyFirstStep and doubles, never past
// `most` (the declared length or the reader's limit), so it is never larger than twice what
// has arrived plus one step, and a declared length alone reserves nothing. Growing copies the
// bytes into a buffer of exactly the new size, without filling the rest: one the body pool
// kept, when it has one of that size, else a fresh one. Buffers let go go back to the pool.
// The bytes are hashed as they are added, while they are still in the processor's cache, so
// the signature check need not read the whole body once more.
#pragma once

#include "http/http.hpp"
#include "transport/body_budget.hpp"

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevo::server {

class BodyBuffer {
 public:
  BodyBuffer() = default;  // counted against no budget
  explicit BodyBuffer(BodyBudget::Lease lease,
                      std::size_t most = std::numeric_limits<std::size_t>::max())
      : lease_(std::move(lease)), most_(most) {}
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  ~BodyBuffer();

  std::size_t size() const { return bytes_.size(); }
  // What the budget counts for this body: the buffer's size in memory.
  std::size_t reserved() const { return lease_.held(); }
  std::string_view view() const { return bytes_; }
  void set_most(std::size_t most) { most_ = most; }
  // After reserve_to() found no room: when to try again though nothing woke the reader.
  std::chrono::steady_clock::time_point retry_at() const { return lease_.retry_at(); }
  // Whether a reader takes the bytes in (BodyBudget::Lease::read).
  void reading(bool reading) { lease_.read(reading); }

  // Makes room for the body to reach `end` bytes (never past `most`) when the budget has room.
  // False when it has none: nothing changed, and the lease's account is woken once room frees.
  bool reserve_to(std::size_t end);
  // Adds bytes that arrived. Bytes beyond the room made are kept too (they were sent within
  // a window already granted) and counted whether or not the budget has room.
  void append(std::string_view bytes);
  // Adds bytes that arrived as append() does, but holds them on a connection that has not
  // carried a paired device's request only when the budget has room for them
  // (BodyBudget::Lease::try_take_arrived); without room, nothing changed and the result is false.
  bool try_append(std::string_view bytes);
  // The whole body with its digest, handed on with its share of the budget, which returns
  // when the last holder lets go. The buffer is empty afterwards.
  ReceivedBody finish();
  // Drops the bytes and gives their share back; what arrives afterwards counts against nothing.
  void clear();

 private:
  bool add(std::string_view bytes, bool forced);
  void regrow(std::size_t capacity);

  std::string bytes_;
  std::optional<core::Sha256> hash_;  // from the first byte on
  BodyBudget::Lease lease_;
  std::size_t most_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace ostrevo::server
