// Transport-free HTTP request and response: the HTTP/1.1 and HTTP/2 sessions turn what
// arrives into a Request and write back a Response; routes and handlers see nothing else.
#pragma once

#include "http/peer.hpp"
#include "ostrevo/core/crypto.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevo::server {

// Header names are stored in lower case, in the order they arrived; repeats are kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// An immutable body buffer, shared so that the bytes that were hashed are the bytes a
// handler reads, without a second copy.
using Body = std::shared_ptr<const std::string>;

enum class BodyError {
  too_large,  // more than the limit arrived
  failed,     // the connection or stream failed, or the peer reset it
};

std::string_view to_string(BodyError error);

// A body as its source hands it over: the bytes and, when the transport hashed them as they
// arrived (while they were still in the processor's cache), their SHA-256.
struct ReceivedBody {
  Body bytes;
  std::optional<core::Sha256Digest> sha256;
};

using BodyDeadline = std::optional<std::chrono::steady_clock::time_point>;
// What a handler asks of the body it reads besides its limit: by when it must have arrived in
// full (when there is a deadline), and whether it is work that needs no key (a pairing attempt,
// a few hundred bytes), whose body takes its room apart from the signed routes' bodies.
struct BodyTerms {
  BodyDeadline deadline;
  bool keyless = false;
};
// Reads the whole request body, at most `limit` bytes, on `terms`. Called at most once per
// request.
using BodySource = std::function<boost::asio::awaitable<std::expected<ReceivedBody, BodyError>>(
    std::size_t limit, BodyTerms terms)>;

struct Request {
  std::string method;  // as received: "GET", "HEAD", "POST", ...
  std::string path;    // target path as received, without the query and its "?"; "/" if empty
  std::string query;   // after the "?", empty when there is none
  Headers headers;
  BodySource body_source;  // empty when the request has no body to read
  Body body;               // set once the body was read (by the signature check or the router)
  std::optional<core::Sha256Digest> body_sha256;  // of `body`, when its source computed it
  // The connection's peer; none when the request came from elsewhere (tests).
  std::shared_ptr<Peer> peer;
  // What the body must meet when it is read (by default: no deadline, a signed route's room).
  BodyTerms body_terms;

  // Reads the body once with the given limit and keeps it in `body` (and its digest, when the
  // source gave one, in `body_sha256`); a request without a body source yields the empty body.
  boost::asio::awaitable<std::expected<Body, BodyError>> read_body(std::size_t limit);
};

struct Response {
  unsigned status = 200;
  Headers headers;  // names in lower case; content-length is set by the transport
  std::string body;

  static Response bare(unsigned status) { return Response{status, {}, {}}; }
  static Response json(unsigned status, std::string body) {
    return Response{status, {{"content-type", "application/json"}}, std::move(body)};
  }
  static Response text(unsigned status, std::string body) {
    return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
  }
};

// A failed expectation inside a request (e.g. a clock before 1970). The transport catches it,
// writes what() to standard error, gives the request no answer and closes its HTTP/1.1
// connection or resets its HTTP/2 stream; the service goes on.
struct RequestAborted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole application as the transport sees it. HEAD requests reach it as "HEAD"; the
// transport sends no body for them but keeps the headers and status.
using RequestHandler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace ostrevo::server
