// The HTTP server's own limits and timers (README "Server limits").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrevo::server {

using namespace std::chrono_literals;

inline constexpr auto kHandshakeTimeout = 10s;
// After the handshake, and after each HTTP/1.1 response, the next request head must be
// complete within this time; it is also the idle keep-alive timeout. An HTTP/2 connection
// must complete its first request head, and every header block, within this time too.
inline constexpr auto kRequestHeadTimeout = 30s;
// A request body, and a response being written, must make progress within this time; an
// HTTP/2 response whose stream the client's window keeps shut counts as a stalled write.
inline constexpr auto kProgressTimeout = 60s;
// An HTTP/2 connection without open streams is closed after this time without request
// progress (request heads, request or response data); PING, SETTINGS and other control
// frames do not count.
inline constexpr auto kHttp2IdleTimeout = 60s;

// Tests shorten every timer above by this factor, read once from OSTREVO_TEST_TIMER_SCALE (a
// number in (0, 1]); without it, and for any other value, the timers stand as written.
double timer_scale();
std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration timer);

// An HTTP/1.1 request head, and an HTTP/2 header list (counted as in
// SETTINGS_MAX_HEADER_LIST_SIZE). It is also the most the HTTP/1.1 read buffer holds, so a
// chunk-size line with its extensions, and the trailers, cannot grow past it either.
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

// Request bodies held in memory (received, or promised to the client by an open HTTP/2 window)
// across the whole process, and per connection beyond one body. A body that would pass either
// waits: HTTP/1.1 stops reading the connection, HTTP/2 leaves the stream's window shut. One
// body per connection may grow past the connection's budget, and one body in the process past
// the process's, so some body always makes progress.
inline constexpr std::size_t kBodyBudget = 1024 * 1024 * 1024;
// A phone may send 32 ranges of 16 MiB at once on one connection: with 256 MiB they arrive as
// fast as without a budget (with 128 MiB they took half as long again), and four connections
// are still needed to fill the process's budget.
inline constexpr std::size_t kConnectionBodyBudget = 256 * 1024 * 1024;
// A body buffer starts this large and doubles as its bytes arrive, never past the declared
// length or the reader's limit: a declared length alone reserves nothing.
inline constexpr std::size_t kBodyFirstStep = 64 * 1024;
// Body buffers kept, once their bodies were freed, for the next bodies of the same size
// (transport/body_pool.hpp): two uploads' worth of 16 MiB ranges grown from the first step.
// They are freed one second after the last body came or went.
inline constexpr std::size_t kBodyPoolBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kBodyPoolBuffers = 32;

inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
// What an HTTP/2 client may send on a stream before anyone reads it: the protocol's default,
// which clients assume until they read our SETTINGS. Counted in the body budget.
inline constexpr std::int32_t kStreamInitialWindow = 65535;
// The window of a stream whose body a handler collects, granted from the body budget. One
// window is what a stream can have in flight: 1 MiB keeps a phone's upload at full speed over
// a LAN round trip of several milliseconds.
inline constexpr std::int32_t kStreamWindow = 1024 * 1024;
inline constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Handlers still running for one HTTP/2 connection (streams the client reset included)
// before the connection stops reading.
inline constexpr std::size_t kMaxHandlersPerConnection = 2 * kMaxConcurrentStreams;

// Threads of the blocking pool, which runs the requests' steps that touch files (with the store
// calls that belong to them, such as an upload's commit); further steps wait in line. Steps that
// only call the store take turns on a thread of their own (the runtime's store lane). Enough
// threads that a few steps stalled on a slow disk leave room for the rest.
inline constexpr std::size_t kBlockingThreads = 16;

}  // namespace ostrevo::server
