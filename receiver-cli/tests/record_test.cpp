/*
 * Tests the JSON record reader and writer on Sample, a two-field struct described with
 * Boost.Describe. read_json_record takes a request and the body text, and either gives the record
 * or an error Response whose status, text body and content type the tests check.
 * extract_json_record also buffers the body from the request under a length limit, inside a
 * coroutine. The tables pin down exactly which content types, object forms and array forms are
 * accepted, and the refusal text with its line and column for each fault. The last test checks
 * that to_json writes fields compactly in declaration order.
 */
#include "http/record.hpp"
#include "router_support.hpp"

#include <boost/describe/class.hpp>

namespace ostrevo::router_test {

// The field order in BOOST_DESCRIBE_STRUCT is the order the array form uses. record_name is the
// name that appears in refusals such as "expected struct Sample".
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  static constexpr std::string_view record_name = "Sample";
};
BOOST_DESCRIBE_STRUCT(Sample, (), (name, size))

namespace {

// Fixed prefixes of the 400 and 422 refusal bodies; each case supplies only the detail that
// follows.
constexpr std::string_view kParseError = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataError =
    "Failed to deserialize the JSON body into the target type: ";

// A POST to / carrying only a content-type header; the body is handed to the reader separately.
server::Request json_request(std::string content_type = "application/json") {
  return make_request("POST", "/", {{"content-type", std::move(content_type)}});
}

TEST(RecordReader, ContentTypeMustNameJson) {
  // Matching ignores case and surrounding spaces and accepts +json suffixes. The subtype must end
  // exactly at json or at a parameter, and non-ASCII bytes in a parameter refuse the whole header.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/ld+json; profile=x", true},
      {" application/json ", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/+jsonx", false},
      {"application", false},
      {"application/", false},
      {"application/js on", false},
      {"application/json; charset=\xC3\xA9", false},
  };
  for (const auto& [type, accepted] : cases) {
    SCOPED_TRACE(type.value_or("<missing>"));
    auto request = make_request("POST", "/");
    if (type) request.headers.emplace_back("content-type", *type);
    // The body is valid, so only the header decides whether the record is accepted.
    const auto read = server::read_json_record<Sample>(request, R"({"name":"a","size":1})");
    ASSERT_EQ(read.has_value(), accepted);
    if (!accepted) {
      // Every refused type gets the same 415 with a fixed text body and a UTF-8 text content type.
      EXPECT_EQ(read.error().status, 415u);
      EXPECT_EQ(read.error().body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(header_value(read.error(), "content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RecordReader, AcceptsObjectsAndArraysOfTheFields) {
  // Covers key order, unknown keys whose nested content is ignored, the u64 maximum, escapes in
  // keys and values, the array form, surrounding whitespace, and a repeated unknown key, which is
  // not a duplicate fault.
  const std::vector<std::pair<std::string, Sample>> cases = {
      {R"({"name":"photo","size":42})", {"photo", 42}},
      {R"({"size":0,"name":""})", {"", 0}},
      {R"( {"name":"a","extra":{"x":[1,{"size":"no"}],"name":null},"size":7} )", {"a", 7}},
      {R"({"name":"a","size":18446744073709551615})", {"a", 18446744073709551615ull}},
      {R"({"na\u006De":"\u00e9\n","size":1})", {"\xC3\xA9\n", 1}},
      {R"(["b",3])", {"b", 3}},
      {"{\n\"name\" : \"c\" ,\r\n\t\"size\" : 9\n}\n", {"c", 9}},
      {R"({"name":"a","size":1,"extra":1,"extra":2})", {"a", 1}},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    auto request = json_request();
    const auto read = server::read_json_record<Sample>(request, body);
    // Streaming the error body makes a failing case print the refusal text.
    ASSERT_TRUE(read.has_value()) << read.error().body;
    EXPECT_EQ(read->name, expected.name);
    EXPECT_EQ(read->size, expected.size);
  }
}

struct Refusal {
  std::string body;
  unsigned status;
  std::string detail;
};

TEST(RecordReader, RefusalsNameTheFaultAndItsPosition) {
  // Faults in the JSON text answer 400; text that parses but does not fit Sample answers 422. The
  // column counts the characters consumed when the fault is found. For example, {} reports column
  // 2, after its closing brace. Negative zero and integers beyond u64 are reported as floating
  // point.
  const std::vector<Refusal> cases = {
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {"{", 400, "EOF while parsing a value at line 1 column 1"},
      {R"({"name":"a","size":1} x)", 400, "trailing characters at line 1 column 23"},
      {R"({"name":"a","size":1,})", 400, "syntax error at line 1 column 22"},
      // A syntax fault anywhere wins over a value that does not fit.
      {R"({"size":"x","name":)", 400, "EOF while parsing a value at line 1 column 19"},
      {R"({})", 422, "missing field `name` at line 1 column 2"},
      {R"({"name":"a"})", 422, "missing field `size` at line 1 column 12"},
      {R"({"name":"a","name":"b","size":1})", 422, "duplicate field `name` at line 1 column 18"},
      {R"({"name":5,"size":1})", 422,
       "name: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\n  \"name\": null,\n  \"size\": 1\n}", 422,
       "name: invalid type: null, expected a string at line 2 column 14"},
      {R"({"name":["a"],"size":1})", 422,
       "name: invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name":"a","size":"1"})", 422,
       "size: invalid type: string \"1\", expected u64 at line 1 column 22"},
      {R"({"name":"a","size":-1})", 422,
       "size: invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"a","size":-0})", 422,
       "size: invalid type: floating point `-0`, expected u64 at line 1 column 21"},
      {R"({"name":"a","size":1.0})", 422,
       "size: invalid type: floating point `1.0`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":1e3})", 422,
       "size: invalid type: floating point `1e3`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":18446744073709551616})", 422,
       "size: invalid type: floating point `18446744073709551616`, expected u64 at line 1 "
       "column 39"},
      {R"({"name":"a","size":true})", 422,
       "size: invalid type: boolean `true`, expected u64 at line 1 column 23"},
      {R"(["a"])", 422,
       "invalid length 1, expected struct Sample with 2 elements at line 1 column 5"},
      {R"([])", 422, "invalid length 0, expected struct Sample with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", 422,
       "invalid length 3, expected struct Sample with 2 elements at line 1 column 8"},
      {R"([1,1])", 422, "name: invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"("text")", 422,
       "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"(null)", 422, "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"(12)", 422, "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = json_request();
    const auto read = server::read_json_record<Sample>(request, c.body);
    // ADD_FAILURE and continue keep checking the remaining cases instead of reading an error that
    // is not there.
    if (read.has_value()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(read.error().status, c.status);
    const std::string_view prefix = c.status == 400 ? kParseError : kDataError;
    EXPECT_EQ(read.error().body, std::string(prefix) + c.detail);
    EXPECT_EQ(header_value(read.error(), "content-type"), "text/plain; charset=utf-8");
  }
}

TEST(RecordReader, InvalidUtf8AndLoneSurrogatesAreSyntaxFaults) {
  for (const std::string& body :
       {std::string("{\"name\":\"\xFF\",\"size\":1}"), std::string(R"({"name":"\ud800","size":1})"),
        std::string("{\"name\":\"a\x01\",\"size\":1}")}) {
    auto request = json_request();
    const auto read = server::read_json_record<Sample>(request, body);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().status, 400u);
    EXPECT_TRUE(read.error().body.starts_with(kParseError)) << read.error().body;
  }
}

TEST(RecordReader, DeepNestingInAnIgnoredKeyIsRefusedNotCrashed) {
  // 200000 bytes of brackets under an unknown key must come back as a 400 refusal; the test passes
  // only if the reader returns at all.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto request = json_request();
  const auto read =
      server::read_json_record<Sample>(request, R"({"name":"a","size":1,"x":)" + deep + "}");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().status, 400u);
}

// Runs extract_json_record to completion on a private io_context. co_spawn with use_future gives a
// future that is ready once io.run returns, so get does not wait. Both errors and success become a
// Response, and success echoes the name.
server::Response run_extract(server::Request& request, std::size_t limit) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<server::Response> {
        auto read = co_await server::extract_json_record<Sample>(request, limit);
        if (!read) co_return read.error();
        co_return server::Response::text(200, read->name);
      },
      boost::asio::use_future);
  io.run();
  return done.get();
}

// Shows the order through side effects. A wrong type answers 415 without the body reader ever
// being called. The limit is applied before any parse. A failed body read answers 400 with the
// error's own text.
TEST(RecordReader, ExtractionChecksTypeThenLimitThenJson) {
  auto reads = std::make_shared<BodyReads>();
  auto wrong_type =
      make_request("POST", "/", {{"content-type", "text/plain"}}, std::string(100, 'x'), reads);
  EXPECT_EQ(run_extract(wrong_type, 10).status, 415u);
  EXPECT_EQ(reads->count, 0);

  // A body that fills the limit exactly is read; one more byte is refused unparsed.
  const std::string record = R"({"name":"fits","size":1})";
  // Pads with spaces to exactly 64 bytes. Trailing whitespace is valid JSON, so the record parses;
  // one more space makes 65 bytes and a 413.
  const std::string exact = record + std::string(64 - record.size(), ' ');
  auto fits = make_request("POST", "/", {{"content-type", "application/json"}}, exact);
  const auto fits_response = run_extract(fits, 64);
  EXPECT_EQ(fits_response.status, 200u);
  EXPECT_EQ(fits_response.body, "fits");

  auto over = make_request("POST", "/", {{"content-type", "application/json"}}, exact + " ");
  const auto over_response = run_extract(over, 64);
  EXPECT_EQ(over_response.status, 413u);
  EXPECT_EQ(over_response.body, "Failed to buffer the request body: length limit exceeded");

  auto broken = make_request("POST", "/", {{"content-type", "application/json"}});
  // A body source that fails at once with BodyError::failed, whatever limit and terms it is given.
  broken.body_source = [](std::size_t, server::BodyTerms)
      -> boost::asio::awaitable<std::expected<server::ReceivedBody, server::BodyError>> {
    co_return std::unexpected(server::BodyError::failed);
  };
  const auto broken_response = run_extract(broken, 64);
  EXPECT_EQ(broken_response.status, 400u);
  EXPECT_EQ(broken_response.body, "Failed to buffer the request body: " +
                                      std::string(server::to_string(server::BodyError::failed)));
}

TEST(RecordWriter, WritesCompactObjectsInDeclarationOrder) {
  EXPECT_EQ(core::to_json(Sample{"a\"b\\c\n\x01", 18446744073709551615ull}),
            R"({"name":"a\"b\\c\n\u0001","size":18446744073709551615})");
}

}  // namespace
}  // namespace ostrevo::router_test
