// Gives memory back to the system once a load has passed. glibc keeps what the threads freed
// in its arenas, so after a wave of connections or of bodies the process would otherwise stay
// near its peak for good; a trim once the wave is over returns it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace ostrevo::server {

class MemoryReturn {
 public:
  // What the server hands over when it starts serving: when to trim, and what it keeps for
  // reuse that must go before a trim can return it.
  struct Settings {
    // Triggers within this time fold into one trim, which also waits for the wave to settle.
    std::chrono::steady_clock::duration trim_delay{};
    // Fewer connections than this at their peak are no wave worth a trim.
    std::size_t wave_connections = 0;
    // Bytes of request bodies freed since the last trim that call for the next one.
    std::size_t churn_bytes = 0;
    // Frees what was kept for reuse and not used for `idle`; true while something is still
    // kept, so that another round follows.
    std::function<bool(std::chrono::steady_clock::duration idle)> drop_idle;
  };

  // The one of this process; its trims run on a thread of their own, started at the first.
  static MemoryReturn& process();

  // No trim is requested before this.
  void configure(Settings settings);

  // Counted for the life of every accepted connection: a trim follows when the connections
  // fall to half their latest peak, once that peak was a wave.
  void connection_opened();
  void connection_closed();
  // The request bodies held in memory fell back to zero.
  void bodies_released();
  // A request body's `bytes` were freed: a trim follows each churn_bytes of them.
  void body_freed(std::size_t bytes);

 private:
  MemoryReturn() = default;
  void request_trim();
  void run();

  std::mutex mutex_;
  std::condition_variable requested_changed_;
  std::optional<Settings> settings_;
  bool requested_ = false;
  bool running_ = false;
  std::size_t connections_ = 0;
  std::size_t peak_ = 0;
  std::size_t freed_ = 0;  // body bytes since the last trim began
};

}  // namespace ostrevo::server
