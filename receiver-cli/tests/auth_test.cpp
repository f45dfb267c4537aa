/*
 * Tests of signed-request authentication. Free tests pin the pieces: the timestamp grammar, the
 * layout of the signed string and the rule for text headers. SignedAuthTest runs api::signed_auth
 * alone on each request, with a next step that records the admitted headers and body and answers
 * 299. Each test then reads the status, whether the handler was reached and how many body reads
 * happened, to show which check refused a request and whether it did so before reading the body.
 * The later tests follow the device list and the store: when the list is read, when the store is
 * called, and what a dead database yields.
 */
#include "router_support.hpp"

#include "http/headers.hpp"

namespace ostrevo::router_test {
namespace {

// The cases fix the grammar: at most one sign, any number of leading zeros, ASCII decimal digits
// only, and a value inside int64. The 41-character zero-padded maximum still parses, so length
// alone is not the bound, while one past either end fails.
TEST(Timestamp, GrammarIsASigned64BitDecimal) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"17", 17},
      {"+17", 17},
      {"0017", 17},
      {"+0017", 17},
      {"-0", 0},
      {"-17", -17},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1 7", std::nullopt},
      {" 17", std::nullopt},
      {"17 ", std::nullopt},
      {"1.5", std::nullopt},
      {"++17", std::nullopt},
      {"+-17", std::nullopt},
      {"-+17", std::nullopt},
      {"0x11", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& [text, expected] : cases) {
    // Labels any failing expectation with the input text, so a failure names its case.
    SCOPED_TRACE(text);
    EXPECT_EQ(api::parse_timestamp(text), expected);
  }
}

TEST(SignedString, FiveLinesWithoutTrailingNewline) {
  // The five fields are joined by newlines with none at the end. The second call shows an empty
  // path signed as "/", an empty nonce as an empty line and a negative timestamp printed as -5.
  EXPECT_EQ(api::signed_string("POST", "/v1/batches", 42, "abc", core::sha256_hex("")),
            "POST\n/v1/batches\n42\nabc\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(api::signed_string("GET", "", -5, "", "d"), "GET\n/\n-5\n\nd");
}

// Only the first value under the name is judged. The last case shows a bad first value makes the
// header count as missing even when a later value is good, and the duplicate case shows a later
// good value never replaces the first.
TEST(TextHeader, FirstValueMustBePrintableAsciiOrTab) {
  struct Case {
    server::Headers headers;
    const char* expected;  // nullptr: treated as missing
  };
  const std::vector<Case> cases = {
      {{{"x-nonce", "abc"}}, "abc"},
      // The transport stores names in lower case; the name is looked up as it is given.
      {{{"X-Nonce", "abc"}}, nullptr},
      {{{"x-nonce", ""}}, ""},
      {{{"x-nonce", "a\tb ~"}}, "a\tb ~"},
      {{{"x-nonce", "first"}, {"x-nonce", "second"}}, "first"},
      {{}, nullptr},
      {{{"x-other", "abc"}}, nullptr},
      {{{"x-nonce", "a\x7F"}}, nullptr},
      {{{"x-nonce", "caf\xC3\xA9"}}, nullptr},
      {{{"x-nonce", "a\rb"}}, nullptr},
      {{{"x-nonce", "bad\x01"}, {"x-nonce", "good"}}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string* found = server::text_header(c.headers, "x-nonce");
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, c.expected);
    }
  }
}

class SignedAuthTest : public ServiceTest {
 protected:
  // Pairs kDeviceId before each test, so headers built with the default device and key verify.
  SignedAuthTest() { pair(kDeviceId); }

  // Signature headers over a chosen timestamp text; `signed_timestamp` is what is signed.
  static server::Headers headers_at(std::string timestamp_text, std::int64_t signed_timestamp,
                                    std::string_view method, std::string_view path,
                                    std::string_view body, std::string nonce) {
    const std::string message =
        api::signed_string(method, path, signed_timestamp, nonce, core::sha256_hex(body));
    return {{"x-device-id", std::string(kDeviceId)},
            {"x-timestamp", std::move(timestamp_text)},
            {"x-nonce", std::move(nonce)},
            {"x-signature", phone_key().sign(message)}};
  }

  // Runs the check alone with the test clock; `next` records what the handler would see.
  server::Response check(server::Request& request) {
    // Reset so each check reports only whether this request got past the authentication.
    reached_ = false;
    const server::Next next =
        [this](server::Request& admitted) -> boost::asio::awaitable<server::Response> {
      reached_ = true;
      seen_headers_ = admitted.headers;
      seen_body_ = admitted.body;
      // Status 299 tells the tests that the request was admitted, not answered by the check
      // itself.
      co_return server::Response::bare(299);
    };
    return run(api::signed_auth(state_, request, next, &test_clock));
  }

  server::Response check(std::string method, std::string path, server::Headers headers,
                         std::string body = {}) {
    // Passing reads_ counts the body reads of this request, so tests can show a refusal came
    // before the body was read.
    auto request = make_request(std::move(method), std::move(path), std::move(headers),
                                std::move(body), reads_);
    return check(request);
  }

  // Swaps the database file for a directory at the same path, so the next store call fails. The
  // tests expect 500 from that failure.
  void break_database() {
    fs::remove(store().database_path());
    fs::create_directory(store().database_path());
  }

  std::shared_ptr<BodyReads> reads_ = std::make_shared<BodyReads>();
  bool reached_ = false;
  server::Headers seen_headers_;
  server::Body seen_body_;
};

TEST_F(SignedAuthTest, AdmitsASignedRequestWithItsBody) {
  const std::string body = "{\"batch_id\":\"b\"}";
  const auto response =
      check("POST", "/v1/batches", signed_headers("POST", "/v1/batches", body, "n1"), body);
  EXPECT_EQ(response.status, 299u);
  ASSERT_TRUE(seen_body_);
  EXPECT_EQ(*seen_body_, body);
  // One read: the admitted body was read exactly once and handed on whole.
  EXPECT_EQ(reads_->count, 1);
}

TEST_F(SignedAuthTest, MissingOrMalformedHeadersAre401WithoutReadingTheBody) {
  const auto good = signed_headers("PUT", "/v1/items/a/content", "data", "n1");
  auto without = [&](std::string_view name) {
    server::Headers headers;
    for (const auto& header : good) {
      if (header.first != name) headers.push_back(header);
    }
    return headers;
  };
  auto replaced = [&](std::string_view name, std::string value) {
    auto headers = without(name);
    headers.emplace_back(std::string(name), std::move(value));
    return headers;
  };
  // The signature is the fourth entry. Cutting at the first '=' gives the unpadded form, and
  // inserting a tab at offset 10 gives a value that is still printable text but not a valid
  // signature.
  const std::string signature = good[3].second;
  const std::vector<std::pair<std::string, server::Headers>> cases = {
      {"no device id", without("x-device-id")},
      {"no timestamp", without("x-timestamp")},
      {"no nonce", without("x-nonce")},
      {"no signature", without("x-signature")},
      {"device id not text", replaced("x-device-id", "phone-1\x01")},
      {"nonce not text", replaced("x-nonce", "n\xC3\xA9")},
      {"empty timestamp", replaced("x-timestamp", "")},
      {"signature without padding",
       replaced("x-signature", signature.substr(0, signature.find('=')))},
      {"signature with a tab inside",
       replaced("x-signature", signature.substr(0, 10) + "\t" + signature.substr(10))},
      {"signature not Base64", replaced("x-signature", "!!!!")},
  };
  for (const auto& [label, headers] : cases) {
    SCOPED_TRACE(label);
    // Reset per case, so the zero check below covers this case alone.
    reads_->count = 0;
    const auto response =
        check("PUT", "/v1/items/a/content", headers, std::string(api::kSignedBodyLimit + 10, 'x'));
    EXPECT_EQ(response.status, 401u);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(reads_->count, 0);
    EXPECT_FALSE(reached_);
  }
}

TEST_F(SignedAuthTest, TimestampIsSignedAsItsDecimalValue) {
  struct Case {
    std::string header;
    std::int64_t clock;
    unsigned status;
  };
  // Each case signs its clock value and sets the clock to it, so skew is zero and only parsing
  // decides. "1 7" and "1.7" fail although 17 was signed, and the overflowing text fails although
  // INT64_MAX was signed.
  const std::vector<Case> cases = {
      {"17", 17, 299},     {"+17", 17, 299},
      {"0017", 17, 299},   {"-0", 0, 299},
      {"-0017", -17, 299}, {"+", 0, 401},
      {"-", 0, 401},       {"1 7", 17, 401},
      {"1.7", 17, 401},    {"9223372036854775808", INT64_MAX, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    test_now = c.clock;
    // A nonce built from the header text keeps every case fresh, so no 401 comes from a replay.
    const auto headers = headers_at(c.header, c.clock, "GET", "/v1/items/a", "", "ts-" + c.header);
    EXPECT_EQ(check("GET", "/v1/items/a", headers).status, c.status);
  }
  // Signing the header's own text instead of its value does not verify.
  test_now = 17;
  auto headers = signed_headers("GET", "/v1/items/a", "", "raw");
  // The second entry is the timestamp. Its text changes to "+17" while the signature is recomputed
  // below over the altered text.
  headers[1].second = "+17";
  auto message = api::signed_string("GET", "/v1/items/a", 17, "raw", core::sha256_hex(""));
  // Replaces the four characters "\n17\n" with "\n+17\n", so the message signs the header's raw
  // text. The check signs the parsed 17, so this fails.
  message.replace(message.find("\n17\n"), 4, "\n+17\n");
  headers[3].second = phone_key().sign(message);
  EXPECT_EQ(check("GET", "/v1/items/a", headers).status, 401u);
}

TEST_F(SignedAuthTest, ClockSkewOfThreeHundredSecondsPasses) {
  const std::int64_t now = test_now;
  const std::vector<std::pair<std::int64_t, unsigned>> cases = {
      {now - 300, 299}, {now + 300, 299}, {now - 301, 401}, {now + 301, 401}};
  for (const auto& [timestamp, status] : cases) {
    SCOPED_TRACE(timestamp - now);
    const auto headers = headers_at(std::to_string(timestamp), timestamp, "GET", "/v1/items/a", "",
                                    "skew" + std::to_string(timestamp));
    EXPECT_EQ(check("GET", "/v1/items/a", headers).status, status);
  }
}

TEST_F(SignedAuthTest, ReplayedNonceIs401AndAFreshOnePasses) {
  const auto headers = signed_headers("POST", "/v1/items/a/verify", "", "once");
  EXPECT_EQ(check("POST", "/v1/items/a/verify", headers).status, 299u);
  EXPECT_EQ(check("POST", "/v1/items/a/verify", headers).status, 401u);
  EXPECT_EQ(
      check("POST", "/v1/items/a/verify", signed_headers("POST", "/v1/items/a/verify", "", "twice"))
          .status,
      299u);
  // An empty nonce is refused even though it has never been used.
  EXPECT_EQ(
      check("POST", "/v1/items/a/verify", signed_headers("POST", "/v1/items/a/verify", "", ""))
          .status,
      401u);
}

TEST_F(SignedAuthTest, SignatureCoversMethodPathAndBodyButNotQuery) {
  const auto signed_get = signed_headers("GET", "/v1/items/a", "", "q1");
  // The query is not signed. A path signed without it verifies for a request that carries one,
  // while signing the path with its query fails.
  EXPECT_EQ(check("GET", "/v1/items/a?x=1", signed_get).status, 299u);
  const auto with_query = signed_headers("GET", "/v1/items/a?x=1", "", "q2");
  EXPECT_EQ(check("GET", "/v1/items/a?x=1", with_query).status, 401u);

  const std::vector<std::tuple<std::string, std::string, std::string>> mismatches = {
      {"HEAD", "/v1/items/a", ""},     // method differs from the signed GET
      {"GET", "/v1/items/b", ""},      // path differs
      {"GET", "/v1/items/%61", ""},    // the path is signed as sent, not decoded
      {"GET", "/v1/items/a", "body"},  // body differs
  };
  // Gives each mismatch its own nonce, so a 401 can come only from the mismatch, not from a
  // replay.
  int n = 0;
  for (const auto& [method, path, body] : mismatches) {
    SCOPED_TRACE(method + " " + path + " " + body);
    const auto headers = signed_headers("GET", "/v1/items/a", "", "m" + std::to_string(++n));
    EXPECT_EQ(check(method, path, headers, body).status, 401u);
  }
  // HEAD signed as HEAD passes, so the earlier HEAD refusal came from the method mismatch alone.
  EXPECT_EQ(check("HEAD", "/v1/items/a", signed_headers("HEAD", "/v1/items/a", "", "h")).status,
            299u);
}

TEST_F(SignedAuthTest, BodyOfSixteenMebibytesPassesAndOneByteMoreIs400) {
  const std::string exact(api::kSignedBodyLimit, 'b');
  EXPECT_EQ(check("PUT", "/v1/items/a/content",
                  signed_headers("PUT", "/v1/items/a/content", exact, "big"), exact)
                .status,
            299u);
  ASSERT_TRUE(seen_body_);
  EXPECT_EQ(seen_body_->size(), api::kSignedBodyLimit);

  // One byte past the limit is refused with 400 before the handler runs.
  const std::string over = exact + "b";
  const auto response = check("PUT", "/v1/items/a/content",
                              signed_headers("PUT", "/v1/items/a/content", over, "bigger"), over);
  EXPECT_EQ(response.status, 400u);
  EXPECT_FALSE(reached_);
  // The refused request did not use its nonce.
  EXPECT_EQ(check("PUT", "/v1/items/a/content",
                  signed_headers("PUT", "/v1/items/a/content", "", "bigger"))
                .status,
            299u);
}

TEST_F(SignedAuthTest, PublicKeyHeaderComesFromTheStore) {
  auto headers = signed_headers("GET", "/v1/items/a", "", "key");
  // Both forged values, in either case of name, must be gone from what the handler sees.
  headers.emplace_back("x-device-public-key", "forged");
  headers.emplace_back("X-Device-Public-Key", "forged again");
  EXPECT_EQ(check("GET", "/v1/items/a", headers).status, 299u);
  std::vector<std::string> keys;
  for (const auto& [name, value] : seen_headers_) {
    if (name == "x-device-public-key" || name == "X-Device-Public-Key") keys.push_back(value);
  }
  // Exactly one public key header reaches the handler, holding the stored key of the paired
  // device.
  EXPECT_EQ(keys, std::vector<std::string>{phone_key().public_key()});
  // The admitted headers are enough for authenticated_device to name the device.
  EXPECT_EQ(api::authenticated_device(store(), seen_headers_), std::string(kDeviceId));
}

TEST_F(SignedAuthTest, UnknownRevokedOrWrongKeyIs401) {
  pair("phone-2", other_key());
  // Pairs phone-2 and then revokes it, so the second case is a device the store knows but no
  // longer accepts.
  ASSERT_TRUE(store().revoke_device("phone-2", test_now).value());
  const std::vector<std::pair<std::string, server::Headers>> cases = {
      {"unknown device", signed_headers("GET", "/v1/items/a", "", "u", "phone-9")},
      {"revoked device", signed_headers("GET", "/v1/items/a", "", "r", "phone-2", other_key())},
      {"another device's key",
       signed_headers("GET", "/v1/items/a", "", "k", "phone-1", other_key())},
  };
  for (const auto& [label, headers] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(check("GET", "/v1/items/a", headers).status, 401u);
    EXPECT_FALSE(reached_);
  }
}

TEST_F(SignedAuthTest, DevicesNotPairedAreRefusedFromTheirHeads) {
  const std::string oversized(api::kSignedBodyLimit + 1, 'x');
  // The first look at the list reads it; after that, as long as nothing is committed, unknown
  // ids are refused without a store call and without their bodies being read, whatever they
  // hold.
  EXPECT_EQ(check("PUT", "/v1/items/a/content",
                  signed_headers("PUT", "/v1/items/a/content", "abc", "u0", "phone-9"), "abc")
                .status,
            401u);
  // Snapshot taken after the first refusal has read the list. An unchanged count below shows the
  // later refusals made no list read.
  const auto reads = state_.active_devices->reads();
  for (const auto& body : {std::string("abc"), oversized}) {
    EXPECT_EQ(
        check("PUT", "/v1/items/a/content",
              signed_headers("PUT", "/v1/items/a/content", body, fresh_nonce(), "phone-9"), body)
            .status,
        401u);
  }
  EXPECT_EQ(state_.active_devices->reads(), reads);
  EXPECT_EQ(reads_->count, 0);
  EXPECT_FALSE(reached_);

  // A device paired since, by any process that shares the database, is admitted at once.
  pair("phone-9", other_key());
  EXPECT_EQ(check("GET", "/v1/items/a",
                  signed_headers("GET", "/v1/items/a", "", fresh_nonce(), "phone-9", other_key()))
                .status,
            299u);
  // The admission cost a list read, which is how the pairing made by another writer was found.
  EXPECT_GT(state_.active_devices->reads(), reads);
}

TEST_F(SignedAuthTest, DeviceRevokedElsewhereIsRefusedFromItsHeadAfterTheStoreRefusedIt) {
  // Known to the list, the device passes the head check; the store refuses it, and from then on
  // its bodies are not read.
  ASSERT_EQ(check("GET", "/v1/items/a", signed_headers("GET", "/v1/items/a", "", "before")).status,
            299u);
  ASSERT_TRUE(store().revoke_device(std::string(kDeviceId), test_now).value());
  EXPECT_EQ(
      check("POST", "/v1/batches", signed_headers("POST", "/v1/batches", "{}", "r1"), "{}").status,
      401u);
  // Snapshot taken after the store refused the revoked device. An unchanged count below shows its
  // next body was not read.
  const int reads = reads_->count;
  EXPECT_EQ(
      check("POST", "/v1/batches", signed_headers("POST", "/v1/batches", "{}", "r2"), "{}").status,
      401u);
  EXPECT_EQ(reads_->count, reads);
}

TEST_F(SignedAuthTest, AWrongSignatureIsRefusedFromMemoryAndDoesNotLockThePairedDeviceOut) {
  // Someone who knows the device's id but not its key: refused against the listed key, and the
  // device itself is still admitted right after, whatever came between.
  ASSERT_EQ(check("GET", "/v1/items/a", signed_headers("GET", "/v1/items/a", "", "first")).status,
            299u);
  // Forged and genuine requests alternate with fresh nonces. Each genuine one still passes, so
  // failed signatures never block the device.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(check("GET", "/v1/items/a",
                    signed_headers("GET", "/v1/items/a", "", fresh_nonce(), "phone-1", other_key()))
                  .status,
              401u);
    EXPECT_EQ(
        check("GET", "/v1/items/a", signed_headers("GET", "/v1/items/a", "", fresh_nonce())).status,
        299u);
  }
  // No store call: with the database gone, the store would have answered 500.
  break_database();
  EXPECT_EQ(check("GET", "/v1/items/a",
                  signed_headers("GET", "/v1/items/a", "", "forged", "phone-1", other_key()))
                .status,
            401u);
  // The genuine request reaches the store and gets 500, which shows the forged one just above was
  // refused without a store call.
  EXPECT_EQ(check("GET", "/v1/items/a", signed_headers("GET", "/v1/items/a", "", "genuine")).status,
            500u);
}

TEST_F(SignedAuthTest, ADevicePairedHereIsListedWithItsKeyAtOnce) {
  const auto session = invitation();
  const std::string body = R"({"pairing_id":")" + session.pairing_id + R"(","one_time_secret":")" +
                           session.one_time_secret +
                           R"(","device_id":"phone-7","device_name":"P","platform":"android",)"
                           R"("device_public_key":")" +
                           other_key().public_key() + R"("})";
  auto confirm =
      make_request("POST", "/v1/pair/confirm", {{"content-type", "application/json"}}, body);
  // Pairing through the confirm route, as a phone would, makes this process list phone-7 itself.
  ASSERT_EQ(send(confirm).status, 200u);
  const auto reads = state_.active_devices->reads();
  EXPECT_EQ(check("GET", "/v1/items/a",
                  signed_headers("GET", "/v1/items/a", "", fresh_nonce(), "phone-7", other_key()))
                .status,
            299u);
  // No list read was needed: the confirmed device and its key were listed when the pairing was
  // confirmed.
  EXPECT_EQ(state_.active_devices->reads(), reads);
}

TEST_F(SignedAuthTest, AWaitForTheDeviceListEndsWithItsDeadlineAndLeavesNothing) {
  // Reads that never run, as when the store lane is stuck on a stalled disk.
  ::setenv("OSTREVO_TEST_TIMER_SCALE", "0.01", 1);
  // Never run, so any store step posted to this lane never runs.
  boost::asio::io_context stuck;
  const auto devices = std::make_shared<api::ActiveDevices>(
      state_.store, std::make_shared<server::StoreLane>(stuck.get_executor(), 1, 1));
  ASSERT_TRUE(devices->load());
  // A pairing after the load; the admission below waits on a read that never runs.
  pair("phone-2", other_key());
  auto answer =
      boost::asio::co_spawn(io_, devices->admits("phone-9", nullptr), boost::asio::use_future);
  // io_ may have run out before; restart is needed before it can run again.
  io_.restart();
  io_.run();
  // The wait ends as busy, not as a refusal, and no waiter is left behind.
  EXPECT_EQ(answer.get().verdict, api::ActiveDevices::Admission::Verdict::busy);
  EXPECT_EQ(devices->waiting(), 0u);
}

TEST_F(SignedAuthTest, DatabaseFailureIs500) {
  const auto headers = signed_headers("GET", "/v1/items/a", "", "db");
  // Broken after the headers are built, so only the store call can fail.
  break_database();
  EXPECT_EQ(check("GET", "/v1/items/a", headers).status, 500u);
}

TEST_F(SignedAuthTest, AuthenticatedDeviceChecksIdKeyAndState) {
  const std::string key = phone_key().public_key();
  struct Case {
    std::string label;
    server::Headers headers;
    std::expected<std::string, unsigned> expected;
  };
  // The key must match the stored key exactly: another device's key, an empty key and a key with
  // one extra character are all refused.
  const std::vector<Case> cases = {
      {"ok", {{"x-device-id", "phone-1"}, {"x-device-public-key", key}}, "phone-1"},
      {"no id", {{"x-device-public-key", key}}, std::unexpected(401u)},
      {"empty id", {{"x-device-id", ""}, {"x-device-public-key", key}}, std::unexpected(401u)},
      {"no key", {{"x-device-id", "phone-1"}}, std::unexpected(401u)},
      {"empty key",
       {{"x-device-id", "phone-1"}, {"x-device-public-key", ""}},
       std::unexpected(401u)},
      {"other key",
       {{"x-device-id", "phone-1"}, {"x-device-public-key", other_key().public_key()}},
       std::unexpected(401u)},
      {"key with a suffix",
       {{"x-device-id", "phone-1"}, {"x-device-public-key", key + "A"}},
       std::unexpected(401u)},
      {"unknown id",
       {{"x-device-id", "phone-9"}, {"x-device-public-key", key}},
       std::unexpected(401u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(api::authenticated_device(store(), c.headers), c.expected);
  }
  ASSERT_TRUE(store().revoke_device("phone-1", test_now).value());
  // Revocation alone turns the same headers from the device's id into 401.
  EXPECT_EQ(api::authenticated_device(store(), cases[0].headers), std::unexpected(401u));
  break_database();
  // With the database gone, the store failure shows as 500, not 401.
  EXPECT_EQ(api::authenticated_device(store(), cases[0].headers), std::unexpected(500u));
}

}  // namespace
}  // namespace ostrevo::router_test
