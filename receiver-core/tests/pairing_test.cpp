/*
 * Tests pairing through the store: create_pairing issues an id and a one-time secret and stores
 * only the secret's SHA-256 digest with an expiry 300 after the given time. pair_device consumes a
 * session once, only before that expiry, and only with the exact secret. Refusals come back as an
 * empty result and leave the session usable; a key clash with another device comes back as a
 * SQLite error. Revoking marks the device so lookups miss it, and pairing again with the same key
 * makes it active again.
 */
#include "ostrevo/core/crypto.hpp"
#include "test_support.hpp"

#include <limits>

namespace ostrevo::core::testing {
namespace {

// Builds an android device with the given id, key and name, so tests can compare the stored device
// with what was sent.
PairedDevice phone(std::string id, std::string key, std::string name = "Phone") {
  return {std::move(id), std::move(name), "android", std::move(key)};
}

class PairingTest : public StoreTest {
 protected:
  // Returns the paired device, or empty when the store refused the pairing without an error.
  std::optional<PairedDevice> pair(const PairingInvitation& invitation, const PairedDevice& device,
                                   std::int64_t now) {
    return value_of(
        store_.pair_device(invitation.pairing_id, invitation.one_time_secret, device, now));
  }
  std::vector<Row> device_row(const std::string& id) {
    return query(store_,
                 "SELECT device_name, platform, device_public_key, pairing_state, created_at, "
                 "revoked_at FROM paired_devices WHERE id = '" +
                     id + "'");
  }
  // Reads the stored digest as SQLite's uppercase hex, plus the expiry and consumed_at, which
  // stays NULL until a pairing succeeds.
  std::vector<Row> session_row(const PairingInvitation& invitation) {
    return query(store_,
                 "SELECT hex(secret_hash), expires_at, consumed_at FROM pairing_sessions "
                 "WHERE id = '" +
                     invitation.pairing_id + "'");
  }
};

TEST_F(PairingTest, InvitationIsStoredWithOnlyTheSecretsDigest) {
  const auto invitation = value_of(store_.create_pairing(1000));
  // Created at 1000, the session expires at 1300.
  EXPECT_EQ(invitation.expires_at, 1300);
  for (const auto* value : {&invitation.pairing_id, &invitation.one_time_secret}) {
    EXPECT_EQ(value->size(), 64u);
    EXPECT_EQ(value->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(invitation.pairing_id, invitation.one_time_secret);

  // SQLite's hex() gives uppercase, so the expected digest is uppercased to match.
  std::string digest = sha256_hex(invitation.one_time_secret);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(session_row(invitation), (std::vector<Row>{{digest, "1300", std::nullopt}}));
  // The plain secret is never stored, and the digest is kept as a BLOB.
  EXPECT_TRUE(query(store_, "SELECT 1 FROM pairing_sessions WHERE secret_hash = '" +
                                invitation.one_time_secret + "' OR typeof(secret_hash) != 'blob'")
                  .empty());
}

TEST_F(PairingTest, ExpiryNearTheLargestTimeSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(value_of(store_.create_pairing(kMax)).expires_at, kMax);
  // Adding 300 would overflow, so the expiry stops at the largest value; kMax - 300 lands exactly
  // on it, and kMax - 301 gives kMax - 1.
  EXPECT_EQ(value_of(store_.create_pairing(kMax - 299)).expires_at, kMax);
  EXPECT_EQ(value_of(store_.create_pairing(kMax - 300)).expires_at, kMax);
  EXPECT_EQ(value_of(store_.create_pairing(kMax - 301)).expires_at, kMax - 1);
}

TEST_F(PairingTest, SessionIsValidUntilJustBeforeItsExpiry) {
  const auto late = value_of(store_.create_pairing(1000));
  // At 1300 the session has expired, so pairing is refused and consumed_at stays NULL.
  EXPECT_EQ(pair(late, phone("a", "KA"), 1300), std::nullopt);
  EXPECT_EQ(session_row(late)[0][2], std::nullopt);

  const auto in_time = value_of(store_.create_pairing(1000));
  EXPECT_EQ(pair(in_time, phone("a", "KA"), 1299), phone("a", "KA"));
  // One unit before expiry the pairing succeeds, and the pairing time becomes both consumed_at and
  // the device's created_at.
  EXPECT_EQ(session_row(in_time)[0][2], "1299");
  EXPECT_EQ(device_row("a"),
            (std::vector<Row>{{"Phone", "android", "KA", "ACTIVE", "1299", std::nullopt}}));
}

TEST_F(PairingTest, WrongSecretOrIdDoesNotPair) {
  const auto invitation = value_of(store_.create_pairing(1000));
  std::string upper = invitation.one_time_secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The secret must match exactly, including case and trailing space, and only under its own
  // pairing id; every wrong attempt is refused without an error, and the session still pairs
  // afterwards.
  const std::pair<std::string, std::string> attempts[] = {
      {invitation.pairing_id, upper},   {invitation.pairing_id, invitation.one_time_secret + " "},
      {invitation.pairing_id, ""},      {invitation.one_time_secret, invitation.one_time_secret},
      {"", invitation.one_time_secret},
  };
  for (const auto& [id, secret] : attempts) {
    EXPECT_EQ(value_of(store_.pair_device(id, secret, phone("a", "KA"), 1001)), std::nullopt)
        << id << " / " << secret;
  }
  EXPECT_TRUE(query(store_, "SELECT * FROM paired_devices").empty());
  EXPECT_EQ(pair(invitation, phone("a", "KA"), 1001), phone("a", "KA"));
}

// After one success the same session refuses every later pairing, even for a new device, and
// consumed_at keeps the first time.
TEST_F(PairingTest, SessionIsSingleUse) {
  const auto invitation = value_of(store_.create_pairing(1000));
  EXPECT_TRUE(pair(invitation, phone("a", "KA"), 1001));
  EXPECT_EQ(pair(invitation, phone("a", "KA"), 1002), std::nullopt);
  EXPECT_EQ(pair(invitation, phone("b", "KB"), 1002), std::nullopt);
  EXPECT_EQ(session_row(invitation)[0][2], "1001");
}

// An id already paired with a different key is refused; the session is not consumed and the stored
// device keeps its name and key, so the same invitation still pairs another device.
TEST_F(PairingTest, AnotherKeyForAKnownIdIsRefusedAndTheSessionStaysUsable) {
  EXPECT_TRUE(pair(value_of(store_.create_pairing(1000)), phone("a", "KA"), 1000));
  const auto invitation = value_of(store_.create_pairing(2000));
  EXPECT_EQ(pair(invitation, phone("a", "OTHER", "Thief"), 2001), std::nullopt);
  EXPECT_EQ(session_row(invitation)[0][2], std::nullopt);
  EXPECT_EQ(device_row("a"),
            (std::vector<Row>{{"Phone", "android", "KA", "ACTIVE", "1000", std::nullopt}}));
  EXPECT_EQ(pair(invitation, phone("b", "KB"), 2002), phone("b", "KB"));
}

// Reusing a key already held by another id is a SQLite unique error rather than a refusal; even
// then the session stays unconsumed and no row for b is left behind.
TEST_F(PairingTest, KeyHeldByAnotherIdIsAUniqueErrorAndTheSessionStaysUsable) {
  EXPECT_TRUE(pair(value_of(store_.create_pairing(1000)), phone("a", "KA"), 1000));
  const auto invitation = value_of(store_.create_pairing(2000));
  auto clash =
      store_.pair_device(invitation.pairing_id, invitation.one_time_secret, phone("b", "KA"), 2001);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, StoreError::Kind::sqlite);
  EXPECT_EQ(clash.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(clash.error().text(), "UNIQUE constraint failed: paired_devices.device_public_key");
  EXPECT_EQ(session_row(invitation)[0][2], std::nullopt);
  EXPECT_TRUE(device_row("b").empty());
  EXPECT_EQ(pair(invitation, phone("b", "KB"), 2002), phone("b", "KB"));
}

// open_pairings(now) lists sessions that are unconsumed and not yet expired, with their raw digest
// bytes.
TEST_F(PairingTest, OpenPairingsAreTheSessionsThatCouldStillPair) {
  const auto consumed = value_of(store_.create_pairing(1000));
  ASSERT_TRUE(pair(consumed, phone("a", "KA"), 1001));
  const auto expiring = value_of(store_.create_pairing(700));  // expires at 1000
  const auto open = value_of(store_.create_pairing(1000));
  const auto digest = sha256(open.one_time_secret);
  const OpenPairing expected{open.pairing_id, {digest.begin(), digest.end()}, 1300};
  // At 999 both the expiring session and the open one qualify; at 1000 the first has expired, and
  // at 1300 the second has too.
  EXPECT_EQ(value_of(store_.open_pairings(999)).size(), 2u);
  EXPECT_EQ(value_of(store_.open_pairings(1000)), std::vector<OpenPairing>{expected});
  EXPECT_EQ(value_of(store_.open_pairings(1299)), std::vector<OpenPairing>{expected});
  EXPECT_TRUE(value_of(store_.open_pairings(1300)).empty());
  // A hash stored as anything but a BLOB cannot be compared: the read fails rather than skip it.
  query(store_,
        "UPDATE pairing_sessions SET secret_hash = 'x' WHERE id = '" + expiring.pairing_id + "'");
  EXPECT_EQ(store_.open_pairings(999).error().kind, StoreError::Kind::wrong_value_type);
}

// Revoking works once: a second revocation or an unknown id returns false. A revoked device reads
// as absent, and re-pairing it needs the same key.
TEST_F(PairingTest, RevocationAndRepairingWithTheSameKey) {
  EXPECT_TRUE(pair(value_of(store_.create_pairing(1000)), phone("a", "KA"), 1000));
  EXPECT_EQ(value_of(store_.paired_device("a")), phone("a", "KA"));

  EXPECT_TRUE(value_of(store_.revoke_device("a", 1500)));
  EXPECT_FALSE(value_of(store_.revoke_device("a", 1600)));
  EXPECT_FALSE(value_of(store_.revoke_device("never", 1600)));
  EXPECT_EQ(value_of(store_.paired_device("a")), std::nullopt);
  EXPECT_EQ(device_row("a"),
            (std::vector<Row>{{"Phone", "android", "KA", "REVOKED", "1000", "1500"}}));

  EXPECT_EQ(pair(value_of(store_.create_pairing(2000)), phone("a", "OTHER"), 2001), std::nullopt);
  EXPECT_EQ(pair(value_of(store_.create_pairing(2000)), phone("a", "KA", "Renamed"), 2002),
            phone("a", "KA", "Renamed"));
  // Re-pairing makes the device active again, takes the new name and clears revoked_at, while
  // created_at keeps the first pairing's time.
  EXPECT_EQ(device_row("a"),
            (std::vector<Row>{{"Renamed", "android", "KA", "ACTIVE", "1000", std::nullopt}}));
  EXPECT_EQ(value_of(store_.paired_device("a")), phone("a", "KA", "Renamed"));
}

}  // namespace
}  // namespace ostrevo::core::testing
