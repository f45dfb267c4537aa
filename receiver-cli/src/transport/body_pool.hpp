// Body buffers kept for the next bodies. A buffer that held a body has its pages in memory;
// a fresh one from the allocator gets new pages from the kernel, each a page fault and a
// zeroed page the first time a byte lands in it, and glibc gives a large freed buffer back to
// the kernel at once. With a buffer of the same size taken from here, back-to-back ranges of
// an upload touch no new page.
//
// Only buffers of exactly the size asked for are handed out, so a body never holds more than
// it would have without the pool, and the body budget counts what it always counted. At most
// kBodyPoolBytes wait here, and they are freed once no body has come or gone for a while.
// Thread-safe: bodies are read on their connection's thread and freed on any.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::server {

class BodyPool {
 public:
  using Clock = std::chrono::steady_clock;

  BodyPool(std::size_t most_bytes, std::size_t most_buffers);
  BodyPool(const BodyPool&) = delete;
  BodyPool& operator=(const BodyPool&) = delete;

  // The one of this process (limits.hpp: kBodyPoolBytes, kBodyPoolBuffers).
  static BodyPool& process();

  // An empty buffer whose capacity is exactly `capacity`, when one is kept.
  std::optional<std::string> take(std::size_t capacity);
  // Keeps the buffer's memory when it is large enough to be worth keeping and there is room;
  // frees it otherwise.
  void give(std::string&& bytes) noexcept;
  // Frees every kept buffer when nothing was taken or given for `idle`. True when buffers
  // are still kept.
  bool drop_if_idle(Clock::duration idle);

  std::size_t kept_bytes() const;

 private:
  const std::size_t most_bytes_;
  const std::size_t most_buffers_;
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;  // its capacity reserved up front: giving never allocates
  std::size_t kept_bytes_ = 0;
  Clock::time_point last_used_;
};

}  // namespace ostrevo::server
