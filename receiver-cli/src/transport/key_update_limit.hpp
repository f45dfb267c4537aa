// How often a TLS 1.3 peer may ask for new keys. Each KeyUpdate makes the server derive new
// keys, and one that asks for an update in return makes it send its own; a peer sending them by
// the hundred thousand a second holds the event loop and the TLS library's shared locks. A
// connection may ask kMaxKeyUpdates times in a row without application data between, and
// kMaxKeyUpdatesPerWindow times within a kKeyUpdateWindow; the next request closes it. The TLS
// library answers KeyUpdate messages inside its read, which the stream repeats until
// application data arrives, so the limit cuts the connection's socket below it instead.
#pragma once

#include "transport/buffered_stream.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>

namespace ostrevo::server {

class KeyUpdateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // A KeyUpdate arrived at `now`: false when it is one too many.
  bool admit(Clock::time_point now);
  // Application data arrived: the count in a row starts again.
  void application_data() { in_a_row_ = 0; }

  // Counts what `ssl` receives from now on, and cuts `stream` at the first KeyUpdate past the
  // limits. This object and `stream` must outlive `ssl`.
  void watch(SSL* ssl, BufferedTcpStream& stream);

 private:
  static void on_message(int write_p, int version, int content_type, const void* buf,
                         std::size_t len, SSL* ssl, void* arg);

  BufferedTcpStream* stream_ = nullptr;
  std::size_t in_a_row_ = 0;
  std::size_t in_window_ = 0;
  Clock::time_point window_start_{};
};

}  // namespace ostrevo::server
