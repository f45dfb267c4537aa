#include "http/router.hpp"
#include "http/headers.hpp"
#include "router_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrevo::router_test {
namespace {

struct Unserved {
  std::string method;
  std::string path;
  unsigned status;
  std::string allow;  // "<none>" when no allow header is expected
};

TEST_F(ServiceTest, UnservedPathsAndMethodsGetTheRoutersAnswers) {
  const std::vector<Unserved> cases = {
      {"GET", "/v1/nowhere", 404, "<none>"},
      {"GET", "/v1/health/", 404, "<none>"},
      {"GET", "/", 404, "<none>"},
      {"GET", "//v1/health", 404, "<none>"},
      {"DELETE", "/v1/devices/", 404, "<none>"},
      {"GET", "/v1/items/a/content/more", 404, "<none>"},
      {"PATCH", "/v1/nowhere", 404, "<none>"},
      {"PATCH", "/v1/health", 405, "GET,HEAD"},
      {"POST", "/v1/receiver/certificate", 405, "GET,HEAD"},
      {"GET", "/v1/pair/confirm", 405, "POST"},
      {"HEAD", "/v1/pair/confirm", 405, "POST"},
      // Signed paths: the signature check answers before the method is looked at.
      {"GET", "/v1/items", 401, "<none>"},
      {"PATCH", "/v1/items/abc", 401, "<none>"},
      {"DELETE", "/v1/batches", 401, "<none>"},
      {"GET", "/v1/items/abc/verify", 401, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto request = make_request(c.method, c.path);
    const auto response = send(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header_value(response, "allow"), c.allow);
    EXPECT_EQ(response.body, "");
  }
}

TEST_F(ServiceTest, SignedRequestWithWrongMethodGets405) {
  pair(kDeviceId);
  auto response = send_signed("GET", "/v1/items");
  EXPECT_EQ(response.status, 405u);
  EXPECT_EQ(header_value(response, "allow"), "POST");

  response = send_signed("PATCH", "/v1/items/abc");
  EXPECT_EQ(response.status, 405u);
  EXPECT_EQ(header_value(response, "allow"), "GET,HEAD");
}

TEST_F(ServiceTest, HeadAndQueryReachTheGetRoute) {
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string path : {"/v1/health", "/v1/health?probe=1"}) {
      SCOPED_TRACE(method + " " + path);
      auto request = make_request(method, path);
      const auto response = send(request);
      EXPECT_EQ(response.status, 200u);
      EXPECT_EQ(header_value(response, "content-type"), "application/json");
    }
  }
}

TEST_F(ServiceTest, PathParameterIsCheckedOnlyAfterTheSignature) {
  auto unsigned_request = make_request("GET", "/v1/items/%FF");
  EXPECT_EQ(send(unsigned_request).status, 401u);

  pair(kDeviceId);
  auto response = send_signed("GET", "/v1/items/%FF");
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, "Invalid URL: Invalid UTF-8 in `item_id`");
  EXPECT_EQ(header_value(response, "content-type"), "text/plain; charset=utf-8");

  response = send_signed("DELETE", "/v1/devices/a%C3");
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, "Invalid URL: Invalid UTF-8 in `device_id`");
}

server::Response run_router(const server::Router& router, server::Request& request) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, router.handle(request), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(Router, PathParametersArePercentDecoded) {
  server::Router router;
  std::vector<std::string> seen;
  router.add("GET", "/t/:name/x/:other",
             [&](server::Request&,
                 const server::PathParams& params) -> boost::asio::awaitable<server::Response> {
               seen = params;
               co_return server::Response::bare(200);
             });
  struct Case {
    std::string segment;
    std::optional<std::string> decoded;  // nullopt: refused as invalid UTF-8
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"a%2Fb", "a/b"},
      {"%C3%A9t%c3%a9", "\xC3\xA9t\xC3\xA9"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%25", "%"},
      {"a+b", "a+b"},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
      {"%ED%A0%80", std::nullopt},  // an encoded surrogate
      {"%C0%AF", std::nullopt},     // an overlong "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    seen.clear();
    auto request = make_request("GET", "/t/" + c.segment + "/x/second");
    const auto response = run_router(router, request);
    if (c.decoded) {
      EXPECT_EQ(response.status, 200u);
      EXPECT_EQ(seen, (std::vector<std::string>{*c.decoded, "second"}));
    } else {
      EXPECT_EQ(response.status, 400u);
      EXPECT_EQ(response.body, "Invalid URL: Invalid UTF-8 in `name`");
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST(Router, MiddlewareGuardsItsPathsIncludingTheirMethodAnswer) {
  server::Router router;
  std::vector<std::string> layer_saw;
  const server::Middleware layer =
      [&](server::Request& request,
          const server::Next& next) -> boost::asio::awaitable<server::Response> {
    layer_saw.push_back(request.method + " " + request.path);
    if (server::text_header(request.headers, "x-pass") == nullptr)
      co_return server::Response::bare(401);
    co_return co_await next(request);
  };
  auto ok = [](server::Request&,
               const server::PathParams&) -> boost::asio::awaitable<server::Response> {
    co_return server::Response::bare(200);
  };
  router.add("POST", "/guarded", ok, layer);
  router.add("GET", "/open", ok);

  struct Case {
    std::string method, path;
    bool pass;
    unsigned status;
    bool layer_ran;
  };
  const std::vector<Case> cases = {
      {"POST", "/guarded", false, 401, true}, {"GET", "/guarded", false, 401, true},
      {"GET", "/guarded", true, 405, true},   {"POST", "/guarded", true, 200, true},
      {"GET", "/open", false, 200, false},    {"POST", "/open", false, 405, false},
      {"GET", "/other", false, 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.pass ? " pass" : ""));
    layer_saw.clear();
    server::Headers headers;
    if (c.pass) headers.emplace_back("x-pass", "1");
    auto request = make_request(c.method, c.path, headers);
    EXPECT_EQ(run_router(router, request).status, c.status);
    EXPECT_EQ(!layer_saw.empty(), c.layer_ran);
  }
}

}  // namespace
}  // namespace ostrevo::router_test
