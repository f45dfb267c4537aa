#include "api/auth.hpp"

#include "api/clock.hpp"
#include "http/headers.hpp"
#include "ostrevo/core/crypto.hpp"
#include "runtime/blocking.hpp"

#include <algorithm>
#include <charconv>
#include <span>

namespace ostrevo::api {

using server::text_header;

namespace {

// Bodies up to this size are hashed on the event loop; hashing 64 KiB takes some 50 us.
constexpr std::size_t kInlineHashBytes = 64 * 1024;

// What HTTP lets a header value carry: no control characters other than tab.
bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes the "-" itself (so the smallest value still fits) but not a "+".
  const std::string_view number = text.starts_with('+') ? digits : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string signed_string(std::string_view method, std::string_view path, std::int64_t timestamp,
                          std::string_view nonce, std::string_view body_sha256_hex) {
  std::string text;
  text.reserve(method.size() + path.size() + nonce.size() + body_sha256_hex.size() + 32);
  text.append(method).append("\n");
  text.append(path.empty() ? std::string_view("/") : path).append("\n");
  text.append(std::to_string(timestamp)).append("\n");
  text.append(nonce).append("\n");
  text.append(body_sha256_hex);
  return text;
}

boost::asio::awaitable<server::Response> signed_auth(const ServiceState& state,
                                                     server::Request& request,
                                                     const server::Next& next) {
  co_return co_await signed_auth(state, request, next, &now);
}

boost::asio::awaitable<server::Response> signed_auth(const ServiceState& state,
                                                     server::Request& request,
                                                     const server::Next& next, Clock clock) {
  // Header checks come before the body, so a refused request is answered unread.
  const std::string* device_id = text_header(request.headers, "x-device-id");
  if (!device_id) co_return server::Response::bare(401);
  const std::string* timestamp_text = text_header(request.headers, "x-timestamp");
  const auto timestamp = timestamp_text ? parse_timestamp(*timestamp_text) : std::nullopt;
  if (!timestamp) co_return server::Response::bare(401);
  const std::string* nonce = text_header(request.headers, "x-nonce");
  if (!nonce) co_return server::Response::bare(401);
  const std::string* signature_text = text_header(request.headers, "x-signature");
  if (!signature_text) co_return server::Response::bare(401);
  const auto signature = core::base64_decode(*signature_text);
  if (!signature) co_return server::Response::bare(401);
  // A device that is not paired and ACTIVE is refused from its head too: its body is never
  // read or held, and it never reaches the store.
  using Verdict = ActiveDevices::Admission::Verdict;
  const auto admission = co_await state.active_devices->admits(*device_id, request.peer);
  if (admission.verdict == Verdict::busy) co_return server::Response::bare(503);
  if (admission.verdict == Verdict::unknown) co_return server::Response::bare(401);

  // The header pointers stay valid: nothing touches the headers until the key is set below.
  const auto body = co_await request.read_body(kSignedBodyLimit);
  if (!body) co_return server::Response::bare(400);

  // The transport hashes a body as it arrives. Otherwise hashing is the request's own work for
  // the processor: a small body is hashed right here, a large one on the blocking pool, so that
  // it holds up no other connection of this loop.
  std::string digest;
  if (request.body_sha256) {
    digest = core::to_hex(request.body_sha256->data(), request.body_sha256->size());
  } else if ((*body)->size() <= kInlineHashBytes) {
    digest = core::sha256_hex(**body);
  } else {
    auto hash = [body = *body] { return core::sha256_hex(*body); };
    auto hashed = co_await server::run_in_line(state.blocking_pool, std::move(hash));
    if (!hashed) co_return server::Response::bare(503);
    digest = std::move(*hashed);
  }
  std::string message = signed_string(request.method, request.path, *timestamp, *nonce, digest);

  // The signature is checked against the listed key first, in memory: a wrong one is refused
  // here, costs no store step and says nothing about the device, which stays listed. One that
  // verifies proves the phone's key: the connection is the phone's from now on, and its store
  // step goes before any work that needs no key.
  const bool keyed = admission.verdict == Verdict::listed;
  if (keyed) {
    if (!admission.key || !admission.key->verifies(*signature, bytes_of(message)))
      co_return server::Response::bare(401);
    if (request.peer) request.peer->mark_paired();
  }

  // The signature check with its nonce commit and the key lookup: one step on the store lane,
  // which answers the device's stored key or the status to answer, and whether the device is no
  // longer ACTIVE.
  struct Refusal {
    unsigned status;
    bool inactive = false;
  };
  auto admit = [store = state.store, message = std::move(message), timestamp = *timestamp,
                device_id = *device_id, nonce = *nonce, signature = *signature,
                clock]() -> std::expected<std::string, Refusal> {
    const auto verified = store->verify_device_signature(device_id, timestamp, nonce, signature,
                                                         bytes_of(message), clock());
    if (!verified) return std::unexpected(Refusal{500});
    auto device = store->paired_device(device_id);
    if (!*verified) {
      // Refused for its time or its nonce, or because the device is gone; only the last
      // takes it off the list.
      return std::unexpected(Refusal{401, device && !*device});
    }
    if (!device) return std::unexpected(Refusal{500});
    if (!*device) return std::unexpected(Refusal{401, true});
    if (!is_header_value((*device)->device_public_key)) return std::unexpected(Refusal{500});
    return std::move((*device)->device_public_key);
  };
  // Without a listed key (the list could not be read) the request has proved nothing yet: its
  // step waits with the work that needs no key.
  std::optional<boost::asio::ip::address> keyless_peer;
  if (!keyed) keyless_peer = request.peer ? request.peer->address() : boost::asio::ip::address();
  auto admitted = co_await server::run_on_lane(*state.store_lane, keyless_peer, std::move(admit));
  if (!admitted) co_return server::Response::bare(503);
  if (!*admitted) {
    if (admitted->error().inactive) state.active_devices->forget(*device_id);
    co_return server::Response::bare(admitted->error().status);
  }
  if (request.peer) request.peer->mark_paired();

  // Whatever the phone sent under this name, in any case, goes.
  std::erase_if(request.headers, [](const auto& header) {
    return server::iequals(header.first, "x-device-public-key");
  });
  request.headers.emplace_back("x-device-public-key", std::move(**admitted));
  request.body = *body;
  co_return co_await next(request);
}

server::Headers identity_headers(const server::Headers& headers) {
  server::Headers identity;
  for (const std::string_view name : {"x-device-id", "x-device-public-key"}) {
    const auto found = std::ranges::find(headers, name, &server::Headers::value_type::first);
    if (found != headers.end()) identity.push_back(*found);
  }
  return identity;
}

std::expected<std::string, unsigned> authenticated_device(const core::ReceiverStore& store,
                                                          const server::Headers& headers) {
  const std::string* device_id = text_header(headers, "x-device-id");
  if (!device_id || device_id->empty()) return std::unexpected(401u);
  const std::string* key = text_header(headers, "x-device-public-key");
  if (!key || key->empty()) return std::unexpected(401u);
  const auto device = store.paired_device(*device_id);
  if (!device) return std::unexpected(500u);
  if (!*device || (*device)->device_public_key != *key) return std::unexpected(401u);
  return *device_id;
}

}  // namespace ostrevo::api
