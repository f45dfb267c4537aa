/*
 * Matches a request's path against the registered patterns segment by segment, then picks the
 * route by method. handle gathers every route whose segments fit the path and answers 404 when
 * none do. It runs the first match's middleware, if there is one, around dispatch. dispatch
 * chooses the method, builds the 405 answer and decodes the path parameters before it calls the
 * handler.
 */
#include "http/router.hpp"

#include "ostrevo/core/utf8.hpp"

#include <algorithm>
#include <utility>

namespace ostrevo::server {

namespace {

// A path that does not start with "/" gives no segments. A trailing slash leaves an empty last
// segment: "/a/" gives "a" and "", and "/" gives one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.starts_with('/')) return segments;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Boost.URL refuses a malformed escape outright, while a path parameter keeps such a "%" as
// it stands; hence this small decoder.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs two characters after the "%": a "%4" at the very end keeps its "%". For
    // example, "a%2Fb" becomes "a/b", while "%zz" stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void Router::add(std::string method, std::string_view pattern, RouteHandler handler,
                 Middleware middleware) {
  Route route{std::move(method), {}, std::move(handler), std::move(middleware)};
  for (std::string_view segment : split_path(pattern)) {
    // The stored name drops the colon; only the 400 message about invalid UTF-8 uses it.
    if (segment.starts_with(':')) {
      route.segments.push_back({std::string(segment.substr(1)), true});
    } else {
      route.segments.push_back({std::string(segment), false});
    }
  }
  routes_.push_back(std::move(route));
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  const std::vector<std::string_view> segments = split_path(request.path);
  std::vector<const Route*> matches;
  for (const Route& route : routes_) {
    // std::ranges::equal also requires equal lengths, so a pattern never matches a path with more
    // or fewer segments than it has.
    const bool match = std::ranges::equal(
        route.segments, segments, [](const Segment& pattern, std::string_view segment) {
          return pattern.parameter ? !segment.empty() : pattern.text == segment;
        });
    if (match) matches.push_back(&route);
  }
  if (matches.empty()) co_return Response::bare(404);

  // Only the first match's middleware runs. next holds matches by reference, and matches lives in
  // this coroutine frame while the middleware is awaited.
  const Middleware& middleware = matches.front()->middleware;
  if (!middleware) co_return co_await dispatch(request, matches);
  const Next next = [this, &matches](Request& inner) { return dispatch(inner, matches); };
  co_return co_await middleware(request, next);
}

boost::asio::awaitable<Response> Router::dispatch(Request& request,
                                                  const std::vector<const Route*>& matches) const {
  auto serves = [&](std::string_view method) {
    return std::ranges::find_if(matches,
                                [&](const Route* route) { return route->method == method; });
  };
  auto found = serves(request.method);
  // HEAD is answered by the GET route; the transport drops the body.
  if (found == matches.end() && request.method == "HEAD") found = serves("GET");
  // allow lists the matched routes' methods in the order they were added, with HEAD after GET
  // unless a HEAD route exists. For example, GET and POST routes give "GET,HEAD,POST".
  if (found == matches.end()) {
    std::string allow;
    for (const Route* route : matches) {
      if (!allow.empty()) allow += ',';
      allow += route->method;
      if (route->method == "GET" && serves("HEAD") == matches.end()) allow += ",HEAD";
    }
    Response response = Response::bare(405);
    response.headers.emplace_back("allow", std::move(allow));
    co_return response;
  }

  const Route& route = **found;
  const std::vector<std::string_view> segments = split_path(request.path);
  PathParams params;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    if (!route.segments[i].parameter) continue;
    // Decoding happens only once a method is chosen, so a path that answers 405 is never checked
    // here. Decoded bytes may not be valid UTF-8, and those are refused with a 400 that names the
    // parameter.
    std::string value = percent_decode(segments[i]);
    if (!core::is_valid_utf8(value)) {
      co_return Response::text(400,
                               "Invalid URL: Invalid UTF-8 in `" + route.segments[i].text + "`");
    }
    params.push_back(std::move(value));
  }
  co_return co_await route.handler(request, params);
}

}  // namespace ostrevo::server
