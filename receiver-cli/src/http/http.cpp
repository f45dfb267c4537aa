#include "http/http.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ostrevo::server {
namespace {

boost::asio::awaitable<std::expected<ReceivedBody, BodyError>> fail_with(BodyError error) {
  co_return std::unexpected(error);
}

}  // namespace

std::string_view to_string(BodyError error) {
  switch (error) {
    case BodyError::too_large:
      return "length limit exceeded";
    case BodyError::failed:
      return "error reading a body from connection";
  }
  return "unknown body error";
}

boost::asio::awaitable<std::expected<Body, BodyError>> Request::read_body(std::size_t limit) {
  if (body) {
    if (body->size() > limit) co_return std::unexpected(BodyError::too_large);
    co_return body;
  }
  if (!body_source) {
    body = std::make_shared<const std::string>();
    body_sha256 = core::Sha256().finish();
    co_return body;
  }
  // A body source can be drained only once; drop it so a second call cannot hang on it.
  auto source = std::move(body_source);
  body_source = nullptr;
  auto result = co_await source(limit, body_terms);
  if (!result) {
    // The bytes are gone; a later read must report the same failure, not an empty body.
    body_source = [error = result.error()](std::size_t, BodyTerms) { return fail_with(error); };
    co_return std::unexpected(result.error());
  }
  body = std::move(result->bytes);
  body_sha256 = result->sha256;
  co_return body;
}

}  // namespace ostrevo::server
