// The HTTP server's own limits and timers (README "Server limits").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrevo::server {

using namespace std::chrono_literals;

inline constexpr auto kHandshakeTimeout = 10s;
// After the handshake, and after each HTTP/1.1 response, the next request head must be
// complete within this time; it is also the idle keep-alive timeout.
inline constexpr auto kRequestHeadTimeout = 30s;
// A request body, and a response being written, must make progress within this time.
inline constexpr auto kProgressTimeout = 60s;
// An HTTP/2 connection without open streams is closed after this time.
inline constexpr auto kHttp2IdleTimeout = 60s;

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The most one receive from a socket takes; the TLS layer decrypts the records from there.
inline constexpr std::size_t kSocketReadSize = 256 * 1024;
// An HTTP/1.1 body the handler did not read is discarded up to this size to keep the
// connection; a larger one closes it.
inline constexpr std::size_t kDrainLimit = 1024 * 1024;
// When an HTTP/1.1 connection closes while the client is still sending a body, the rest is
// read and dropped for a while first, so the client gets to read the answer instead of a
// reset.
inline constexpr auto kLingerTime = 5s;
inline constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;

inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Unread request data buffered per HTTP/2 stream; the window opens only as handlers read.
// One window is what a stream can have in flight: 1 MiB keeps a phone's upload at full speed
// over a LAN round trip of several milliseconds.
inline constexpr std::int32_t kStreamWindow = 1024 * 1024;
inline constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Handlers still running for one HTTP/2 connection (streams the client reset included)
// before the connection stops reading.
inline constexpr std::size_t kMaxHandlersPerConnection = 2 * kMaxConcurrentStreams;

}  // namespace ostrevo::server
