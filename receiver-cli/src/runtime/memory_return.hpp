// Gives memory back to the system once a load has passed. glibc keeps what the threads freed
// in its arenas, so after a wave of connections or of bodies the process would otherwise stay
// near its peak for good; a trim once the wave is over returns it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ostrevo::server {

class MemoryReturn {
 public:
  // The one of this process; its trims run on a thread of their own, started at the first.
  static MemoryReturn& process();

  // Counted for the life of every accepted connection: a trim follows when the connections
  // fall to half their latest peak, once that peak was a wave.
  void connection_opened();
  void connection_closed();
  // The request bodies held in memory fell back to zero.
  void bodies_released();

 private:
  MemoryReturn() = default;
  void request_trim();
  void run();

  std::mutex mutex_;
  std::condition_variable requested_changed_;
  bool requested_ = false;
  bool running_ = false;
  std::size_t connections_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace ostrevo::server
