// Route matching with named path parameters, per-route middleware and the router's own
// refusals (404, 405 with `allow`, HEAD served by GET routes, undecodable path parameters).
#pragma once

#include "http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::server {

// Path parameters of a matched route, percent-decoded, in the order of the pattern.
using PathParams = std::vector<std::string>;

using RouteHandler =
    std::function<boost::asio::awaitable<Response>(Request&, const PathParams& params)>;

// The rest of the chain behind a middleware (method check, path parameters, handler).
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

// Decodes every "%XX" with two hex digits; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

class Router {
 public:
  // `pattern` is a path like "/v1/items/:item_id/content"; a ":name" segment matches one
  // non-empty segment. Every route on one path must share the same middleware (or none); the
  // middleware also guards the path's 405 answer.
  void add(std::string method, std::string_view pattern, RouteHandler handler,
           Middleware middleware = {});

  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Segment {
    std::string text;
    bool parameter = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    RouteHandler handler;
    Middleware middleware;
  };

  boost::asio::awaitable<Response> dispatch(Request& request,
                                            const std::vector<const Route*>& matches) const;

  std::vector<Route> routes_;
};

}  // namespace ostrevo::server
