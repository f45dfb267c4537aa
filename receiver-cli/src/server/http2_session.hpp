// The HTTP/2 server session over nghttp2, without a socket: bytes in, bytes out, and the
// streams whose requests are ready. The transport (http2_connection.cpp) drives it over TLS;
// the fuzz target drives it directly.
#pragma once

#include "server/http.hpp"

#include <cstdint>
#include <functional>
#include <memory>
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
  Headers headers;
  std::size_t header_bytes = 0;

  std::string pending;  // DATA received and not yet taken by the body reader
  // While a body reader collects the whole body, DATA goes straight into `body` and the
  // window reopens as it arrives, up to `body_limit` bytes.
  bool collecting = false;
  bool too_large = false;  // more than `body_limit` arrived while collecting
  std::size_t body_limit = 0;
  std::string body;
  bool remote_closed = false;  // END_STREAM received: the body is complete
  bool closed = false;         // the stream is gone (answered, or reset by either side)
  bool head_only = false;

  Response response;
  std::size_t response_sent = 0;

  // Called when data arrives or the stream closes; the transport wakes its body reader.
  std::function<void()> on_change;
};

class Http2Session {
 public:
  Http2Session();
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds received bytes (starting with the client's connection preface). False when the
  // connection must be closed at once.
  bool receive(std::span<const std::uint8_t> bytes);
  // Appends frames to send to `out` until it holds about `max` bytes or nothing is left.
  // False on a fatal session error.
  bool produce(std::string& out, std::size_t max);

  bool want_read() const;
  bool want_write() const;
  bool has_open_streams() const { return !streams_.empty(); }

  // Streams whose request head is complete and that are still open, in arrival order.
  std::vector<std::shared_ptr<Http2Stream>> take_ready();

  // The body reader took n bytes of the stream's data: open its window by as much.
  void consume(Http2Stream& stream, std::size_t n);
  // Starts collecting the stream's whole body into `stream.body`, at most `limit` bytes:
  // what is pending moves there now, later DATA as it arrives, and the window stays open
  // until the body is complete or over the limit. on_change then fires only when the body
  // is complete, over the limit or the stream closed.
  void collect(Http2Stream& stream, std::size_t limit);
  void submit_response(Http2Stream& stream, Response response);
  void reset(Http2Stream& stream, std::uint32_t error_code);
  // Sends GOAWAY and stops reading; the session ends once that is written.
  void terminate();
  // Marks every stream closed and tells its body reader (the connection is gone).
  void close_all();

 private:
  friend struct Http2Callbacks;
  void after_receive();

  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::vector<std::shared_ptr<Http2Stream>> ready_;
  std::vector<std::int32_t> reset_after_response_;
  std::size_t connection_unconsumed_ = 0;
  // DATA taken by collecting streams during one receive(), consumed right after it.
  std::vector<std::pair<std::int32_t, std::size_t>> collected_;
};

// Splits a request target into path and query as Request wants them: the path without the
// query and its "?", only the path of an absolute-form target, "/" for an empty path.
void split_target(std::string_view target, std::string& path, std::string& query);

}  // namespace ostrevo::server
