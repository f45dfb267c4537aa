/*
 * Tests the pairing confirmation and device revocation endpoints through ServiceTest. Each test
 * opens an invitation and posts a confirm body built from its pairing id and one-time secret, plus
 * a device identity and public key. It then checks the status and the paired device read back from
 * the store. Content-type, JSON and empty-field refusals leave the session usable, session
 * mismatches answer 401, and store failures answer 500. Several tests count active_devices reads,
 * or make the database unusable, to show which refusals are answered from memory without touching
 * the store.
 */
#include "router_support.hpp"

#include "api/pairing.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace ostrevo::router_test {
namespace {

class PairingTest : public ServiceTest {
 protected:
  // The keys follow the six fields in order. The array form in ExtraKeysAndTheArrayFormAreAccepted
  // relies on that same order.
  static boost::json::object confirm_body(const core::PairingInvitation& session,
                                          std::string device_id = std::string(kDeviceId),
                                          const RsaKey& key = phone_key()) {
    return {{"pairing_id", session.pairing_id},
            {"one_time_secret", session.one_time_secret},
            {"device_id", device_id},
            {"device_name", "Pixel"},
            {"platform", "android"},
            {"device_public_key", key.public_key()}};
  }

  server::Response post_confirm(std::string body, std::string content_type = "application/json") {
    auto request =
        make_request("POST", "/v1/pair/confirm", {{"content-type", content_type}}, std::move(body));
    return send(request);
  }
  server::Response post_confirm(const boost::json::object& body) {
    return post_confirm(boost::json::serialize(body));
  }

  // Throws if the store lookup itself fails, so an empty optional means only that no device has
  // that id.
  std::optional<core::PairedDevice> device(std::string_view id) {
    auto found = store().paired_device(id);
    if (!found) throw std::runtime_error("paired_device failed");
    return *found;
  }
};

TEST_F(PairingTest, ConfirmPairsTheDevice) {
  const auto session = invitation();
  const auto response = post_confirm(confirm_body(session));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"device_id":"phone-1","pairing_state":"ACTIVE"})");
  EXPECT_EQ(header_value(response, "content-type"), "application/json");
  const auto paired = device(kDeviceId);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->device_name, "Pixel");
  EXPECT_EQ(paired->device_public_key, phone_key().public_key());

  // The paired key signs requests from now on (403: authenticated, but not that device).
  EXPECT_EQ(send_signed("DELETE", "/v1/devices/someone-else").status, 403u);
}

TEST_F(PairingTest, JsonRefusalsComeBeforeTheHandler) {
  const auto session = invitation();
  const std::string valid = boost::json::serialize(confirm_body(session));
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text/plain", valid, 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1"},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `pairing_id` at "
       "line 1 column 2"},
      {"application/json", R"(["a","b"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected "
       "struct ConfirmRequest with 6 elements at line 1 column 9"},
      {"application/json", R"({"pairing_id":"p","pairing_id":"q"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `pairing_id` "
       "at line 1 column 30"},
      {"application/json", R"({"pairing_id":1})", 422,
       "Failed to deserialize the JSON body into the target type: pairing_id: invalid type: "
       "integer `1`, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = post_confirm(c.body, c.content_type);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
  }
  // None of them consumed the session.
  EXPECT_EQ(post_confirm(valid).status, 200u);
}

TEST_F(PairingTest, BodyLimitIsTwoMebibytes) {
  const auto session = invitation();
  const std::string valid = boost::json::serialize(confirm_body(session));
  const std::size_t limit = 2 * 1024 * 1024;

  // Pads with whitespace to one byte over 2 MiB. The same padding at exactly the limit still
  // parses and pairs below.
  const auto over = post_confirm(valid + std::string(limit + 1 - valid.size(), ' '));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  EXPECT_EQ(post_confirm(valid + std::string(limit - valid.size(), ' ')).status, 200u);
}

TEST_F(PairingTest, ExtraKeysAndTheArrayFormAreAccepted) {
  auto with_extra = confirm_body(invitation());
  with_extra["app_version"] = "3.1";
  EXPECT_EQ(post_confirm(with_extra).status, 200u);

  const auto session = invitation();
  boost::json::array as_array = {session.pairing_id, session.one_time_secret, "phone-2", "Pixel",
                                 "android",          other_key().public_key()};
  const auto response = post_confirm(boost::json::serialize(as_array));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"device_id":"phone-2","pairing_state":"ACTIVE"})");
}

TEST_F(PairingTest, EmptyIdentityFieldIs400AndLeavesTheSessionUsable) {
  const auto session = invitation();
  // Each empty identity field is refused with 400 without consuming the session, so the last
  // confirm with the same session still pairs.
  for (const char* field : {"device_id", "device_name", "platform", "device_public_key"}) {
    SCOPED_TRACE(field);
    auto body = confirm_body(session);
    body[field] = "";
    EXPECT_EQ(post_confirm(body).status, 400u);
  }
  EXPECT_FALSE(device(kDeviceId));
  EXPECT_EQ(post_confirm(confirm_body(session)).status, 200u);
}

TEST_F(PairingTest, SessionRefusalsAre401) {
  const auto session = invitation();
  auto empty_id = confirm_body(session);
  empty_id["pairing_id"] = "";
  auto empty_secret = confirm_body(session);
  empty_secret["one_time_secret"] = "";
  auto wrong_secret = confirm_body(session);
  // A secret that does not match the session's own one.
  wrong_secret["one_time_secret"] = std::string(64, '0');
  for (const auto& body : {empty_id, empty_secret, wrong_secret}) {
    EXPECT_EQ(post_confirm(body).status, 401u);
  }
  EXPECT_EQ(post_confirm(confirm_body(session)).status, 200u);
  // A consumed session does not pair again, not even the same device.
  EXPECT_EQ(post_confirm(confirm_body(session)).status, 401u);
}

TEST_F(PairingTest, AttemptsThatNoOpenSessionTakesAre401FromMemory) {
  const auto session = invitation();
  auto wrong_secret = confirm_body(session);
  wrong_secret["one_time_secret"] = std::string(64, '0');
  // The database changed since the sessions were read: this attempt reads them again.
  EXPECT_EQ(post_confirm(wrong_secret).status, 401u);
  // Snapshot taken after the first failing attempt has read the sessions again; the unknown id
  // below must not raise the count.
  const auto reads = state_.active_devices->reads();
  auto unknown_id = confirm_body(session);
  unknown_id["pairing_id"] = std::string(64, 'f');
  auto upper_secret = confirm_body(session);
  std::string upper = session.one_time_secret;
  // An uppercased secret must not match, so the comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_secret["one_time_secret"] = upper;
  auto empty_secret = confirm_body(session);
  empty_secret["one_time_secret"] = "";
  // Nothing committed since: an unknown id needs no read either.
  EXPECT_EQ(post_confirm(unknown_id).status, 401u);
  EXPECT_EQ(state_.active_devices->reads(), reads);
  // No store step: with the database gone, the store would answer 500.
  fs::remove(store().database_path());
  // With a directory at the database path any store call fails and would answer 500, so these
  // refusals staying 401 shows that none reached the store.
  fs::create_directory(store().database_path());
  for (const auto& body : {wrong_secret, upper_secret, empty_secret}) {
    SCOPED_TRACE(boost::json::serialize(body));
    EXPECT_EQ(post_confirm(body).status, 401u);
  }
  // The session's own secret goes to the store, which decides.
  EXPECT_EQ(post_confirm(confirm_body(session)).status, 500u);
}

TEST_F(PairingTest, ASessionOpenedElsewhereAfterTheLastReadIsFound) {
  auto unknown_id = confirm_body(invitation());
  unknown_id["pairing_id"] = std::string(64, 'f');
  EXPECT_EQ(post_confirm(unknown_id).status, 401u);
  // Another process sharing the state directory opens a session.
  const auto elsewhere = core::ReceiverStore::open(state_dir());
  ASSERT_TRUE(elsewhere);
  const auto session = elsewhere->create_pairing(test_now);
  ASSERT_TRUE(session);
  EXPECT_EQ(post_confirm(confirm_body(*session)).status, 200u);
  // Consumed: the same attempt again is refused, and once the sessions are read after the
  // pairing's commit, from memory.
  EXPECT_EQ(post_confirm(confirm_body(*session)).status, 401u);
  const auto reads = state_.active_devices->reads();
  EXPECT_EQ(post_confirm(confirm_body(*session)).status, 401u);
  EXPECT_EQ(state_.active_devices->reads(), reads);
}

TEST_F(PairingTest, KeyConflicts) {
  pair(kDeviceId, phone_key());
  // The id is held with another key: 401, and the session stays usable.
  const auto session = invitation();
  EXPECT_EQ(post_confirm(confirm_body(session, std::string(kDeviceId), other_key())).status, 401u);
  // The key is held by another id: the store refuses the row, 500.
  EXPECT_EQ(post_confirm(confirm_body(session, "phone-2", phone_key())).status, 500u);
  EXPECT_EQ(post_confirm(confirm_body(session, "phone-2", other_key())).status, 200u);
}

TEST_F(PairingTest, RevocationIsForTheDeviceItself) {
  pair(kDeviceId);
  pair("phone-2", other_key());

  // Revocation needs the path id to equal the signing device's id exactly. Another device's id or
  // a case variant gets 403 and removes nothing.
  EXPECT_EQ(send_signed("DELETE", "/v1/devices/phone-2").status, 403u);
  EXPECT_EQ(send_signed("DELETE", "/v1/devices/PHONE-1").status, 403u);
  EXPECT_TRUE(device("phone-2"));
  EXPECT_TRUE(device(kDeviceId));

  const auto response = send_signed("DELETE", "/v1/devices/phone-1");
  EXPECT_EQ(response.status, 204u);
  EXPECT_EQ(response.body, "");
  EXPECT_FALSE(device(kDeviceId));
  // Once revoked, the signing key no longer authenticates, so the request is 401 before any id
  // comparison.
  EXPECT_EQ(send_signed("DELETE", "/v1/devices/someone-else").status, 401u);

  // Pairing again with the same id and key makes the device ACTIVE again.
  EXPECT_EQ(post_confirm(confirm_body(invitation())).status, 200u);
  EXPECT_EQ(send_signed("DELETE", "/v1/devices/someone-else").status, 403u);
}

TEST_F(PairingTest, RevocationAuthenticatesAgainInTheHandler) {
  pair(kDeviceId);
  // Headers as the signature check would leave them, but with a key that is not the stored one.
  auto request = make_request("DELETE", "/v1/devices/phone-1",
                              {{"x-device-id", "phone-1"}, {"x-device-public-key", "other"}});
  EXPECT_EQ(run(api::revoke_device(state_, request, "phone-1")).status, 401u);
  EXPECT_TRUE(device(kDeviceId));
}

}  // namespace
}  // namespace ostrevo::router_test
