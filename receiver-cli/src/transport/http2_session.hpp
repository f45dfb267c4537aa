// The HTTP/2 server session over nghttp2, without a socket: bytes in, bytes out, and the
// streams whose requests are ready. The transport (http2_connection.cpp) drives it over TLS;
// the fuzz target drives it directly.
#pragma once

#include "http/http.hpp"
#include "transport/body_budget.hpp"
#include "transport/body_buffer.hpp"
#include "transport/head_budget.hpp"
#include "transport/limits.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace ostrevo::server {

struct Http2Stream {
  std::int32_t id = 0;
  std::string method;
  std::string target;  // :path as received
  // The request head, held here until the request is started, which takes it along with its
  // share of the head budget: the fields a route reads, and the method and target. The others
  // count only in `head_size`, the header list's size, which the limit bounds. Once answered,
  // the lease comes back to count an answer that waits for the client's window.
  Headers headers;
  HeadBudget::Lease head;
  std::size_t head_size = 0;
  std::optional<std::size_t> declared_length;  // content-length, when it is a number

  // DATA received. Until a reader collects the body, at most the initial window arrives; while
  // it collects, the window reopens as the data arrives and the body budget has room, up to
  // `body_limit` bytes. On a connection that has not carried a paired device's request, data
  // the budget has no room for is not held: the stream is refused instead.
  BodyBuffer body;
  std::size_t consumed = 0;  // bytes whose window was given back to the client
  bool collecting = false;
  std::int32_t window = kStreamInitialWindow;  // the stream's window as we last set it
  bool waiting_for_room = false;  // the window stays shut until the body budget has room
  bool too_large = false;         // more than `body_limit` arrived while collecting
  std::size_t body_limit = 0;
  bool remote_closed = false;  // END_STREAM received: the body is complete
  // The stream is gone: answered, reset by either side, or refused as its data arrived
  // without room in the body budget (its reset is sent once the received bytes are handled).
  bool closed = false;
  bool head_only = false;

  Response response;
  std::size_t response_sent = 0;
  bool responding = false;      // response body data not yet all handed to nghttp2
  bool answer_waiting = false;  // the answer waited for the client's window when submitted
  std::chrono::steady_clock::time_point response_progress;

  // Called when the body is complete, over the limit or the stream closes; the transport
  // wakes its body reader.
  std::function<void()> on_change;
};

class Http2Session {
 public:
  // Bodies and request heads count against these accounts (the process's budgets, on accounts
  // of their own, when none is given). A stream whose head finds no room is refused.
  explicit Http2Session(std::shared_ptr<BodyBudget::Account> bodies = nullptr,
                        std::shared_ptr<HeadBudget::Account> heads = nullptr);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds received bytes (starting with the client's connection preface). False when the
  // connection must be closed at once.
  bool receive(std::span<const std::uint8_t> bytes);
  // Appends frames to send to `out` until it holds about `max` bytes or nothing is left.
  // False when the connection must be closed at once.
  bool produce(std::string& out, std::size_t max);

  bool want_read() const;
  bool want_write() const;
  bool has_open_streams() const { return !streams_.empty(); }

  // Streams whose request head is complete and that are still open, in arrival order.
  std::vector<std::shared_ptr<Http2Stream>> take_ready();

  // Starts collecting the stream's whole body, at most `limit` bytes: the data already here
  // stays, later DATA is added as it arrives, and the window opens, in steps that follow the
  // data and as far as the body budget allows, until the body is complete or over the limit.
  // on_change then fires only when the body is complete, over the limit or the stream closed.
  // A keyless body moves what arrived to the room kept for such bodies.
  void collect(Http2Stream& stream, std::size_t limit, bool keyless = false);
  // Reopens the windows of streams that waited for room in the body budget, as far as it has
  // room now. The account's wake says when to try.
  void grant_waiting();
  // Answers the stream. An answer whose body the client's windows do not let out at once is held
  // until they do: while it waits, the stream's `head` lease (which the transport hands back
  // once the request is done with it) counts its bytes, and when the head budget has no room
  // for them the stream is reset instead (CANCEL). The lease goes back once the body is handed
  // to nghttp2.
  void submit_response(Http2Stream& stream, Response response);
  void reset(Http2Stream& stream, std::uint32_t error_code);
  struct Stalled {
    std::size_t reset = 0;  // streams reset now
    // When the oldest response still waiting last moved.
    std::optional<std::chrono::steady_clock::time_point> oldest;
  };
  // Resets the streams whose response data has not moved since `before` (the client's window
  // stays shut).
  Stalled reset_stalled_responses(std::chrono::steady_clock::time_point before);
  // Sends GOAWAY and stops reading; the session ends once that is written.
  void terminate();
  // Marks every stream closed and tells its body reader (the connection is gone).
  void close_all();

  // Counts request progress: request heads, request DATA, response data. Control frames
  // (PING, SETTINGS, WINDOW_UPDATE, ...) leave it alone.
  std::uint64_t progress() const { return progress_; }
  // When the header block being received began, while one is unfinished.
  std::optional<std::chrono::steady_clock::time_point> header_block_started() const {
    return header_block_since_;
  }

 private:
  friend struct Http2Callbacks;
  void after_receive();
  void grant(Http2Stream& stream);
  // A fatal nghttp2 result ends the session; other failures are the caller's to handle.
  int check(int result);
  // Whether `bytes` of answer body can go out on the stream now, by both windows.
  bool window_allows(const Http2Stream& stream, std::size_t bytes) const;
  // Counts an answer that waits for the client's window on the stream's head lease; false when
  // the budgets have no room and another answer of the connection waits already.
  bool hold_answer(Http2Stream& stream, std::size_t bytes);
  // The answer's body went to nghttp2, or its stream closed: its room goes back.
  void answer_gone(Http2Stream& stream);

  nghttp2_session* session_ = nullptr;
  std::shared_ptr<BodyBudget::Account> bodies_;
  std::shared_ptr<HeadBudget::Account> heads_;
  bool failed_ = false;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::vector<std::shared_ptr<Http2Stream>> ready_;
  std::vector<std::int32_t> reset_after_response_;
  std::size_t connection_unconsumed_ = 0;
  // Collecting streams that got DATA during one receive(), granted right after it.
  std::vector<std::int32_t> collected_;
  // Streams whose DATA found no room in the body budget during one receive(), reset right after
  // it (REFUSED_STREAM).
  std::vector<std::int32_t> refused_;
  std::uint64_t progress_ = 0;
  std::size_t waiting_answers_ = 0;  // answers held for the client's window
  std::optional<std::chrono::steady_clock::time_point> header_block_since_;
  std::int32_t header_block_stream_ = 0;
  bool header_block_last_frame_ = false;  // the frame with END_HEADERS has begun
};

}  // namespace ostrevo::server
