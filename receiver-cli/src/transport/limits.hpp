// The HTTP server's own limits and timers (README "Server limits"). Every timer here is
// shortened by the test timer factor (scaled()); the bounds stand as written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrevo::server {

using namespace std::chrono_literals;

// Tests shorten every timer below by this factor, read once from OSTREVO_TEST_TIMER_SCALE (a
// number in (0, 1]); without it, and for any other value, the timers stand as written.
double timer_scale();
std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration timer);

// Connections.

// Connections open at once, and from one peer address (an IPv4 address or an IPv6 /64). A
// connection past its address's cap is closed as soon as it is accepted, before any TLS work. Past
// the process's cap, the newcomer takes the place of the oldest connection that has not carried a
// paired device's request, which is closed; a phone's connection is never closed for a newcomer. A
// phone needs one or two; the process's cap bounds what connections hold in memory: some 4 KiB
// each until their first
// bytes arrive, some 100 KiB each while their handshake runs (125 KiB with the longest
// ClientHello allowed), some 93 KiB each once established and idle.
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;
// An accept that fails (out of descriptors, say) is tried again after this pause.
inline constexpr auto kAcceptRetry = 50ms;

// From accept to the end of the TLS handshake. A connection holds no TLS state and no read
// buffer until its first bytes arrive; a silent one is closed at this limit.
inline constexpr auto kHandshakeTimeout = 10s;
// The longest ClientHello, and the longest plaintext handshake message of any kind, a client
// may declare: a phone's or a browser's, post-quantum key shares included, stays far below it.
// The client that declares more is closed from the message's header, before the TLS library
// sizes a buffer for it (it would take 128 KiB).
inline constexpr std::size_t kMaxClientHello = 16 * 1024;
// Key updates a TLS 1.3 peer may ask for: kMaxKeyUpdates in a row without application data
// between them, and kMaxKeyUpdatesPerWindow within a kKeyUpdateWindow. The connection that asks
// for one more is closed; a phone renews its keys after gigabytes, if ever.
inline constexpr std::size_t kMaxKeyUpdates = 32;
inline constexpr std::size_t kMaxKeyUpdatesPerWindow = 8;
inline constexpr auto kKeyUpdateWindow = 1s;
// After the handshake, and after each HTTP/1.1 response, the next request head must be
// complete within this time; it is also the idle keep-alive timeout. An HTTP/2 connection
// must complete its first request head, and every header block, within this time too.
inline constexpr auto kRequestHeadTimeout = 30s;
// A request body, and a response being written, must make progress within this time; an
// HTTP/2 response whose stream the client's window keeps shut counts as a stalled write. Time
// a body waits for room in the body budget counts too: whoever holds room without sending
// gives it back at this limit.
inline constexpr auto kProgressTimeout = 60s;
// An HTTP/2 connection without open streams is closed after this time without request
// progress (request heads, request or response data); PING, SETTINGS and other control
// frames do not count.
inline constexpr auto kHttp2IdleTimeout = 60s;
// How long a closing connection waits for the client's answer to its TLS close_notify.
inline constexpr auto kCloseWait = 2s;
// After the HTTP/2 watchdog reset streams, it looks again this soon: they close once their
// resets are written, and the connection may be idle then.
inline constexpr auto kResetRecheck = 1s;

// Request heads.

// An HTTP/1.1 request head, and an HTTP/2 header list (counted as in
// SETTINGS_MAX_HEADER_LIST_SIZE). It is also the most the HTTP/1.1 read buffer holds, so a
// chunk-size line with its extensions, and the trailers, cannot grow past it either.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Request heads held at once, across the process and per connection: the fields a route reads
// (others count toward kMaxHeaderBytes as they arrive but are not kept), and the bytes of an
// unfinished HTTP/1.1 head as they arrive, until the request is answered. Past either, an HTTP/2
// stream is refused (REFUSED_STREAM) and an HTTP/1.1 request is answered 503 and its connection
// closed. A phone's head is about 1 KiB.
inline constexpr std::size_t kHeadBudget = 128 * 1024 * 1024;
inline constexpr std::size_t kConnectionHeadBudget = 1024 * 1024;
// Heads on connections that have not carried a paired device's request: at most this much per
// peer address (an IPv4 address or an IPv6 /64), and together never the last kPairedHeadReserve
// of kHeadBudget, which is kept for connections that carried one. A phone's new connection
// counts against its own address's share until its first signed request. A head past its
// address's share is refused; when the part they share is full (64 addresses), the
// address that holds the most yields to a newcomer from an address that holds less: its newest
// head's connection is closed. A paired connection never yields.
inline constexpr std::size_t kAddressHeadBudget = 1024 * 1024;
inline constexpr std::size_t kPairedHeadReserve = 64 * 1024 * 1024;
// A connection's heads take room in its address's share in steps of this size, and keep at
// most one step beyond what they hold: some forty heads of a health check's size.
inline constexpr std::size_t kHeadShareStep = 4 * 1024;

// Turns on an event loop.

// What a connection that has not carried a paired device's request does in one turn on its
// loop: it feeds at most this many received bytes to its HTTP/2 session and starts at most this
// many requests (an HTTP/1.1 connection serves at most this many pipelined requests), then waits
// in its loop's line of such turns (loop_turn.hpp), which the loop serves one turn at a time
// between the rest of its work; on HTTP/2 each read begins with a wait there too. Such a
// connection yields; a phone's connection, and a connection alone on its loop, take whole reads
// at once. One request a turn: with eight a turn, a flood of 256 connections kept the phone's
// requests behind rounds of some 10 ms on every loop.
inline constexpr std::size_t kUnprovenTurnBytes = 4 * 1024;
inline constexpr std::size_t kUnprovenTurnRequests = 1;

// Reading and writing.

// The most one receive from a socket takes; the TLS layer decrypts the records from there.
// Past 32 KiB only when that many bytes already wait in the socket, and on HTTP/1.1 only while
// a body is read with room held for the difference in the body budget (room the body itself
// will not need): a connection that waits, for bytes or for room, holds 32 KiB.
inline constexpr std::size_t kSocketReadSize = 256 * 1024;
// An HTTP/1.1 body the handler did not read is discarded up to this size to keep the
// connection; a larger one closes it.
inline constexpr std::size_t kDrainLimit = 1024 * 1024;
// When an HTTP/1.1 connection closes while the client is still sending a body, the rest is
// read and dropped for a while first, so the client gets to read the answer instead of a
// reset.
inline constexpr auto kLingerTime = 5s;
inline constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;

// Request bodies.

// Request bodies held in memory (received, or promised to the client by an open HTTP/2 window)
// across the whole process, and per connection beyond one body. A body that would pass either
// waits: HTTP/1.1 stops reading the connection, HTTP/2 leaves the stream's window shut. One
// body per connection may grow past the connection's budget, and one body in the process past
// the process's, so some body always makes progress. The connection's budget lets a phone
// send 32 ranges of 16 MiB at once on one connection at full speed, and it takes four
// connections to fill the process's budget.
inline constexpr std::size_t kBodyBudget = 1024 * 1024 * 1024;
inline constexpr std::size_t kConnectionBodyBudget = 256 * 1024 * 1024;
// Bodies on connections that have not carried a paired device's request (a body under a paired
// device's id included, whose signature is checked only once it arrived): at most this much per
// peer address, one body of the address past it, and together never the last kPairedBodyReserve
// of kBodyBudget, which is kept for connections that carried one. The share lets a phone's new
// connection send its first 16 MiB ranges before its signature is checked. The reserve keeps what
// peers without a pairing can make the receiver hold, bodies, heads and connections together,
// under 1 GiB. A paired connection never yields.
inline constexpr std::size_t kAddressBodyBudget = 64 * 1024 * 1024;
inline constexpr std::size_t kPairedBodyReserve = 640 * 1024 * 1024;
// Of the part those connections share, the bodies of work that needs no key (pairing attempts,
// a few hundred bytes of JSON each) have a small room of their own, at most this much per peer
// address (one body of an address past it), so that they never take what the signed routes'
// bodies need: a flood of stalled pairing bodies turns over among themselves. The signed routes'
// bodies share the other 368 MiB.
inline constexpr std::size_t kKeylessBodyBudget = 16 * 1024 * 1024;
inline constexpr std::size_t kAddressKeylessBodyBudget = 1024 * 1024;
// Who gives way when a body of such a connection needs room that its address's share or their
// part does not have: progress decides, not size or arrival. A connection with a body still
// arriving whose bodies did not receive kStallRate x kStallWindow within the last kStallWindow is
// stalled (one that began to hold room more recently is not judged yet, nor one whose every
// arriving body waits for room having used what it holds); the stalled ones that progressed least
// recently are closed, as many as the newcomer needs (of its own address when that share is short).
// A connection receiving faster is never closed for anybody: the newcomer waits, within the
// progress limit, and freed room goes first to the waiter whose address holds least. A phone on a
// poor Wi-Fi link, 1 MB/s shared by 8 streams, receives 128 KB/s on each, and any connection of it
// far more; a trickle of a few bytes a second stalls within one window.
inline constexpr auto kStallWindow = 2s;
inline constexpr std::size_t kStallRate = 8 * 1024;  // bytes a second
// A closed peer comes straight back: an address whose connection was closed for stalling closes
// only connections of its own address for this long, and its newcomers meanwhile wait for room
// that frees, so making room never turns into a flood of closes and new handshakes; those that
// hold room are judged after an eighth of kStallWindow rather than all of it.
inline constexpr auto kYieldCooldown = 10s;
// The bytes a connection must receive within one (scaled) kStallWindow not to be stalled.
std::size_t stall_bytes();

// A body buffer starts this large and doubles as its bytes arrive, never past the declared
// length or the reader's limit: a declared length alone reserves nothing.
inline constexpr std::size_t kBodyFirstStep = 64 * 1024;
// Body buffers kept, once their bodies were freed, for the next bodies of the same size
// (transport/body_pool.hpp): two uploads' worth of 16 MiB ranges grown from the first step.
// They are freed once no body has come or gone for half the trim delay.
inline constexpr std::size_t kBodyPoolBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kBodyPoolBuffers = 32;

// HTTP/2.

inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
// What an HTTP/2 client may send on a stream before anyone reads it: the protocol's default,
// which clients assume until they read our SETTINGS. Counted in the body budget; on a connection
// that has not carried a paired device's request, only as far as its address's share has room:
// a stream whose data finds none is reset (REFUSED_STREAM) and its bytes dropped.
inline constexpr std::int32_t kStreamInitialWindow = 65535;
// The most a stream whose body a handler collects may have in flight. Its window opens in
// steps as the data arrives, each no larger than what already arrived, so the room it holds in
// the body budget follows the bytes: 1 MiB keeps a phone's upload at full speed over a LAN
// round trip of several milliseconds.
inline constexpr std::int32_t kStreamWindow = 1024 * 1024;
inline constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Handlers still running for one HTTP/2 connection (streams the client reset included)
// before the connection stops reading.
inline constexpr std::size_t kMaxHandlersPerConnection = 2 * kMaxConcurrentStreams;

// Work off the event loops.

// Threads of the blocking pool, which runs the requests' steps that touch files (with the store
// calls that belong to them, such as an upload's commit); further steps wait in line. Steps that
// only call the store take turns on a thread of their own (the runtime's store lane). Enough
// threads that a few steps stalled on a slow disk leave room for the rest.
inline constexpr std::size_t kBlockingThreads = 16;
// Steps waiting for the blocking pool or running on it. A request whose step would be one more
// is answered 503 at once, before any of its work. Only requests signed with a paired device's
// key run steps there.
inline constexpr std::size_t kBlockingQueue = 1024;
// Steps waiting in the store lane's paired line: those of requests whose signature checked out
// against a paired device's key. They always go before keyless steps. A phone keeps some 64
// steps in flight at most; a step past the line is answered 503.
inline constexpr std::size_t kStoreLaneQueue = 256;
// Steps waiting in the store lane's keyless line: pairing attempts that an open session takes in
// memory (attempts that none takes are answered 401 from memory and never wait here), and
// signature checks of requests whose device's key could not be read. Served when no paired step
// waits, one per peer address in turn; the receiver's own reads of the device list and the
// sessions have a line of their own (one read at a time), which never yields and goes first,
// but not twice in a row while a keyless step waits. When the keyless line is full, the address
// with the most waiting steps yields its newest to a newcomer, only when it holds more than the
// newcomer's address would with it; otherwise (equal shares) the newcomer is answered 503.
inline constexpr std::size_t kKeylessLaneQueue = 64;
// Requests from one peer address doing work that needs no key at once: pairing attempts, from
// their head until they are answered, and signed requests from ids not on the device list
// waiting for it to be read. A request past them is answered 503 from its head.
inline constexpr std::size_t kKeylessPerAddress = 4;
// A pairing attempt's body (some 1 KiB) must arrive in full within this time of its head.
inline constexpr auto kPairingBodyTimeout = 5s;
// A request from a device the receiver has not seen among its paired devices, or a pairing
// attempt with an id not among the open sessions, waits at most this long for both to be read
// again from the store (when the database changed since the last read); then it is answered 503.
inline constexpr auto kDeviceListWait = 10s;
// A certificate request after receiver-cert.pem changed waits at most this long for the file to
// be read again; then it is answered 503.
inline constexpr auto kCertificateReadWait = 10s;

// Memory return (runtime/memory_return.hpp).

// Triggers within this time fold into one trim, which also waits for the wave to settle.
inline constexpr auto kTrimDelay = 1s;
// Fewer connections than this at their peak are no wave worth a trim.
inline constexpr std::size_t kTrimWaveConnections = 64;
// Request bodies freed, in total, that call for a trim while other bodies are still held. A
// churn of bodies (stalled ones cut at their deadline while their senders start again, say)
// never lets the body budget empty, and glibc keeps what each loop freed in that loop's arena,
// where the next bodies' sizes fit it only in part: without a trim, the resident size grows to
// twice what the bodies hold. A phone's upload of 16 MiB ranges frees this much every 16 ranges,
// so it sees at most one trim per trim delay.
inline constexpr std::size_t kTrimChurnBytes = 256 * 1024 * 1024;

}  // namespace ostrevo::server
