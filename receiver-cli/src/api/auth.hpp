// Signed requests: the signature check in front of every signed route, and the device lookup
// each signed handler starts with.
#pragma once

#include "api/service_state.hpp"
#include "http/http.hpp"
#include "http/router.hpp"
#include "ostrevo/core/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevo::api {

// A signed request's body may hold at most this many bytes (16 MiB).
inline constexpr std::size_t kSignedBodyLimit = 16 * 1024 * 1024;

// An optional single "+" or "-" and one or more ASCII digits, in the signed 64-bit range.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Method, path, decimal timestamp, nonce and body digest joined by "\n"; an empty path is "/".
std::string signed_string(std::string_view method, std::string_view path, std::int64_t timestamp,
                          std::string_view nonce, std::string_view body_sha256_hex);

using Clock = std::int64_t (*)();

// Admits a request from a paired, ACTIVE device: headers, body (within kSignedBodyLimit),
// signature, clock skew and nonce. On success the body is put back into the request,
// `x-device-public-key` is set from the store, and `next` answers; otherwise a bare 400, 401 or
// 500. `clock` exists for tests; the service uses `now`.
boost::asio::awaitable<server::Response> signed_auth(const ServiceState& state,
                                                     server::Request& request,
                                                     const server::Next& next, Clock clock);
boost::asio::awaitable<server::Response> signed_auth(const ServiceState& state,
                                                     server::Request& request,
                                                     const server::Next& next);

// The two headers that authenticated_device reads, copied out of a request's head, so that a
// blocking step does not carry the whole head along.
server::Headers identity_headers(const server::Headers& headers);

// The device id a signed handler works for, or the status (401 or 500) to answer at once.
std::expected<std::string, unsigned> authenticated_device(const core::ReceiverStore& store,
                                                          const server::Headers& headers);

}  // namespace ostrevo::api
