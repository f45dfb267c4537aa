/*
 * Tests the store's device-signature check against real OpenSSL keys and against RSA public keys
 * rebuilt by hand. Keys are generated lazily, once per binary, through Keys::once, and signed over
 * SHA-256 by sign. Their public halves are either exported by OpenSSL (spki_der) or reassembled
 * from modulus and exponent by the small DER writer (tlv, integer, spki), so that a single field
 * can be altered. Each test inserts paired_devices rows directly with add_device, then calls
 * verify, which forwards to verify_device_signature. ledger_size counts used_nonces rows to show
 * which calls consumed a nonce.
 */
#include "ostrevo/core/crypto.hpp"
#include "test_support.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits>
#include <map>
#include <memory>

namespace ostrevo::core::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deleter that lets Pkey release its key with EVP_PKEY_free.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Each step sits in one chained condition, so evaluation stops at the first call that does not
// return 1 and the function throws. The context and BIGNUM are freed by their unique_ptr on every
// path, including the throw.
Pkey generate_rsa(unsigned bits, std::uint64_t exponent = 65537) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  EVP_PKEY* key = nullptr;
  if (!context || !e || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
      BN_set_word(e.get(), exponent) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &key) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  // Ownership moves into Pkey only after key generation has succeeded, so a failed run never hands
  // back a null key.
  return Pkey(key);
}

Pkey generate_ec() {
  // A P-256 key. It is only exported, never signed with, and it shows that a key which is not RSA
  // is refused.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) throw std::runtime_error("EC key generation failed");
  return Pkey(key);
}

// Key generation is slow (4096 bits especially), so each key is made once per test binary and
// only when a test needs it.
struct Keys {
  EVP_PKEY* rsa2048() const {
    return once<0>([] { return generate_rsa(2048); });
  }
  EVP_PKEY* rsa4096() const {
    return once<1>([] { return generate_rsa(4096); });
  }
  EVP_PKEY* exponent3() const {
    return once<2>([] { return generate_rsa(1024, 3); });
  }
  EVP_PKEY* exponent_max() const {
    return once<3>([] { return generate_rsa(1024, (std::uint64_t{1} << 33) - 1); });
  }
  EVP_PKEY* exponent_over() const {
    return once<4>([] { return generate_rsa(1024, (std::uint64_t{1} << 33) + 1); });
  }
  EVP_PKEY* ec() const { return once<5>(generate_ec); }

 private:
  // Each instantiation of once has its own function-local static. The key is therefore generated
  // on the first call only, the language makes that initialisation thread-safe, and the key lives
  // until the program exits.
  template <int N, typename Make>
  static EVP_PKEY* once(Make make) {
    static const Pkey key = make();
    return key.get();
  }
};

// Keys holds no data, so this shared instance is only a handle to the lazily made keys.
const Keys& keys() {
  static const Keys instance;
  return instance;
}

Bytes spki_der(EVP_PKEY* key) {
  // With a null output pointer, i2d_PUBKEY allocates the buffer itself. It is copied into Bytes
  // and then released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

std::string base64(const Bytes& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

Bytes sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // This is the usual two-call form of EVP_DigestSign. The first call, with a null buffer, reports
  // only the maximum size; the second writes the signature, and resize trims it to the length
  // actually written.
  std::size_t size = 0;
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) !=
          1 ||
      EVP_DigestSign(context.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  signature.resize(size);
  return signature;
}

// BN_bn2bin writes the value big-endian with no leading zero bytes. A modulus whose top bit is set
// therefore still needs integer() to add the DER sign byte.
Bytes rsa_param(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw std::runtime_error("no RSA param");
  Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  BN_free(value);
  return out;
}

// Minimal DER writer for building odd public keys by hand.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  // Lengths below 0x80 use the short form. Up to 255 they use 0x81 and one byte, and otherwise
  // 0x82 and two bytes. For example, 270 bytes of content give the header 0x82 0x01 0x0e.
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Joins already-encoded pieces in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes integer(Bytes magnitude) {
  // A DER INTEGER is two's complement, so a magnitude whose top bit is set gets a leading 0x00 to
  // stay positive. A 256-byte 2048-bit modulus becomes 257 bytes of content; an empty magnitude is
  // left unchanged.
  if (!magnitude.empty() && (magnitude[0] & 0x80)) magnitude.insert(magnitude.begin(), 0);
  return tlv(0x02, magnitude);
}

Bytes exponent_bytes(std::uint64_t e) {
  Bytes out;
  // Minimal big-endian bytes: 65537 gives 01 00 01, 65536 gives 01 00 00, and 0 gives an empty
  // vector.
  for (; e != 0; e >>= 8) out.insert(out.begin(), static_cast<std::uint8_t>(e));
  return out;
}

// Parts of the default algorithm identifier in SpkiParts, which is a SEQUENCE of this OID followed
// by a NULL parameter.
const Bytes kRsaOid = tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01});
const Bytes kNull = {0x05, 0x00};

// Every field holds finished DER (or the raw leading byte of the BIT STRING), so a test can
// replace any one of them with a malformed variant.
struct SpkiParts {
  Bytes algorithm = tlv(0x30, cat({kRsaOid, kNull}));
  std::uint8_t unused_bits = 0;
  Bytes modulus_integer;
  Bytes exponent_integer;
};

Bytes spki(const SpkiParts& parts) {
  // The result is SEQUENCE{algorithm, BIT STRING{unused_bits, SEQUENCE{modulus, exponent}}}. The
  // parts are copied in as given, so malformed INTEGERs pass through untouched.
  const Bytes rsa_key = tlv(0x30, cat({parts.modulus_integer, parts.exponent_integer}));
  return tlv(0x30, cat({parts.algorithm, tlv(0x03, cat({{parts.unused_bits}, rsa_key}))}));
}

SpkiParts parts_of(EVP_PKEY* key) {
  SpkiParts parts;
  // Takes the default algorithm and the key's real n and e, which makes the output match OpenSSL's
  // export (checked by HandBuiltKeyMatchesOpenSsl).
  parts.modulus_integer = integer(rsa_param(key, OSSL_PKEY_PARAM_RSA_N));
  parts.exponent_integer = integer(rsa_param(key, OSSL_PKEY_PARAM_RSA_E));
  return parts;
}

// The EMSA-PKCS1-v1_5 encoding of SHA-256(message) for a k-byte modulus.
Bytes pkcs1_encoding(std::string_view message, std::size_t k) {
  // info goes immediately before the digest, as the prefix of the encoding.
  const Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const Sha256Digest digest = sha256(message);
  // The final layout is 00 01 FF...FF 00 info digest; the buffer starts filled with 0xff so only
  // the fixed bytes need writing.
  Bytes out(k, 0xff);
  out[0] = 0x00;
  out[1] = 0x01;
  // The separator byte sits just before info and digest. With k = 256, info of 19 bytes and a
  // 32-byte digest, it lands at index 256 - 19 - 32 - 1 = 204, leaving bytes 2 to 203 as 0xff. k
  // must be at least 54.
  out[k - info.size() - digest.size() - 1] = 0x00;
  std::copy(info.begin(), info.end(), out.end() - static_cast<long>(info.size() + digest.size()));
  std::copy(digest.begin(), digest.end(), out.end() - static_cast<long>(digest.size()));
  return out;
}

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kMessage = "POST\n/v1/batches\n1700000000\nn-1\ne3b0c442";

class SignatureTest : public StoreTest {
 protected:
  // Inserts the row directly in the ACTIVE state. exec returns SQLite's message on failure, and
  // the assertion prints it.
  void add_device(const std::string& id, const std::string& key_text) {
    ASSERT_EQ(exec(store_, "INSERT INTO paired_devices VALUES ('" + id +
                               "', 'Phone', 'android', '" + key_text + "', 'ACTIVE', 1, NULL)"),
              "");
  }
  // Timestamp and now both default to kNow, so the skew is zero. value_of turns a store error into
  // a test failure, so a false result here means the store refused, not that it failed.
  bool verify(const std::string& id, std::string_view nonce, const Bytes& signature,
              std::string_view message = kMessage, std::int64_t timestamp = kNow,
              std::int64_t now = kNow) {
    return value_of(store_.verify_device_signature(
        id, timestamp, nonce, signature,
        {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, now));
  }
  std::size_t ledger_size() { return query(store_, "SELECT * FROM used_nonces").size(); }
};

// The hand-built form must equal OpenSSL's byte for byte, so each altered variant below differs
// only in the field it changes.
TEST_F(SignatureTest, HandBuiltKeyMatchesOpenSsl) {
  EXPECT_EQ(spki(parts_of(keys().rsa2048())), spki_der(keys().rsa2048()));
}

TEST_F(SignatureTest, KeyFormTable) {
  const Keys& k = keys();
  const Bytes signature2048 = sign(k.rsa2048(), kMessage);
  const std::string good2048 = base64(spki_der(k.rsa2048()));
  const std::string good4096 = base64(spki_der(k.rsa4096()));

  SpkiParts no_parameters = parts_of(k.rsa2048());
  // The NULL parameter is left out, so the algorithm SEQUENCE holds only the OID.
  no_parameters.algorithm = tlv(0x30, kRsaOid);
  SpkiParts unused_bits = parts_of(k.rsa2048());
  unused_bits.unused_bits = 1;
  SpkiParts padded_modulus = parts_of(k.rsa2048());
  Bytes two_zero_bytes = {0x00, 0x00};
  const Bytes modulus2048 = rsa_param(k.rsa2048(), OSSL_PKEY_PARAM_RSA_N);
  // tlv is used instead of integer here, so the two zero bytes are kept exactly as given, in front
  // of a modulus that already needed one.
  padded_modulus.modulus_integer = tlv(0x02, cat({two_zero_bytes, modulus2048}));
  SpkiParts long_form_length = parts_of(k.rsa2048());
  // Writes the algorithm length 13 (11 bytes of OID plus 2 of NULL) in long form as 0x81 0x0d,
  // although 13 fits the short form.
  long_form_length.algorithm = cat({{0x30, 0x81, 0x0d}, kRsaOid, kNull});
  SpkiParts even_exponent = parts_of(k.rsa2048());
  even_exponent.exponent_integer = integer(exponent_bytes(65536));
  SpkiParts even_modulus = parts_of(k.rsa2048());
  // The last byte of the modulus INTEGER is the least significant byte of the modulus, so clearing
  // its low bit makes the modulus even.
  even_modulus.modulus_integer[even_modulus.modulus_integer.size() - 1] &= 0xfe;

  // A 4097-bit odd modulus; refused before any arithmetic, so no real key is needed.
  Bytes big_modulus(514, 0x5b);
  // A leading 0x01 keeps integer() from adding a zero byte. The fill byte is odd, so the modulus
  // is odd and only its size is at fault.
  big_modulus[0] = 0x01;
  SpkiParts oversized;
  oversized.modulus_integer = integer(big_modulus);
  oversized.exponent_integer = integer(exponent_bytes(65537));

  std::string line_broken = good2048;
  // A line break inside otherwise valid Base64.
  line_broken.insert(64, "\n");
  std::string unpadded = good4096;
  // The assertion guards the premise that this key's Base64 ends in two padding characters, which
  // the next line drops.
  ASSERT_TRUE(unpadded.ends_with("=="));
  unpadded.resize(unpadded.size() - 2);

  struct Case {
    const char* name;
    std::string key_text;
    Bytes signature;
    bool accepted;
  };
  const Case cases[] = {
      {"2048 bits", good2048, signature2048, true},
      {"4096 bits", good4096, sign(k.rsa4096(), kMessage), true},
      {"exponent 3", base64(spki_der(k.exponent3())), sign(k.exponent3(), kMessage), true},
      {"exponent 2^33-1", base64(spki_der(k.exponent_max())), sign(k.exponent_max(), kMessage),
       true},
      {"exponent 2^33+1", base64(spki_der(k.exponent_over())), sign(k.exponent_over(), kMessage),
       false},
      {"4097 bits", base64(spki(oversized)), Bytes(514, 0x01), false},
      {"even exponent", base64(spki(even_exponent)), signature2048, false},
      {"even modulus", base64(spki(even_modulus)), signature2048, false},
      {"parameters absent", base64(spki(no_parameters)), signature2048, false},
      {"unused bits in key", base64(spki(unused_bits)), signature2048, false},
      {"modulus with a needless zero byte", base64(spki(padded_modulus)), signature2048, false},
      {"length not in shortest form", base64(spki(long_form_length)), signature2048, false},
      {"trailing byte", base64(cat({spki_der(k.rsa2048()), {0x00}})), signature2048, false},
      {"EC key", base64(spki_der(k.ec())), signature2048, false},
      {"line break in Base64", line_broken, signature2048, false},
      {"missing padding", unpadded, sign(k.rsa4096(), kMessage), false},
      {"signature of another message", good2048, sign(k.rsa2048(), "other"), false},
      {"signature equal to the modulus", good2048, modulus2048, false},
  };
  // Public keys are unique among devices, so cases with the same key share one device.
  std::map<std::string, std::string> device_of_key;
  int index = 0;
  for (const Case& c : cases) {
    // try_emplace adds an entry only for key text it has not seen yet, so the first case that uses
    // a key names its device and later cases reuse it.
    auto [slot, added] = device_of_key.try_emplace(c.key_text, "device-" + std::to_string(index));
    if (added) add_device(slot->second, c.key_text);
    // Each case uses its own nonce, so an earlier accepted case can never cause a later refusal
    // through nonce reuse.
    EXPECT_EQ(verify(slot->second, "nonce-" + std::to_string(index), c.signature), c.accepted)
        << c.name;
    ++index;
  }
}

TEST_F(SignatureTest, ExponentOneCannotBeUsedToForgeASignature) {
  // With e = 1 the encoding itself "verifies", which is why such keys are refused.
  const Bytes modulus = rsa_param(keys().rsa2048(), OSSL_PKEY_PARAM_RSA_N);
  SpkiParts parts;
  parts.modulus_integer = integer(modulus);
  // With e = 1, raising s to e mod n returns s unchanged, so the bare encoding would pass a check
  // that compares against it.
  parts.exponent_integer = integer({0x01});
  add_device("forger", base64(spki(parts)));
  EXPECT_FALSE(verify("forger", "n", pkcs1_encoding(kMessage, modulus.size())));
  // A refusal consumes no nonce.
  EXPECT_EQ(ledger_size(), 0u);
}

TEST_F(SignatureTest, SignatureWithoutItsLeadingZeroByteIsRefused) {
  const Keys& k = keys();
  add_device("a", base64(spki_der(k.rsa2048())));
  std::string message;
  Bytes signature;
  // A signature is as long as the modulus, and about one in 256 begins with a zero byte. Up to
  // 100000 messages are tried to find one.
  for (int i = 0; i < 100000; ++i) {
    message = std::string(kMessage) + std::to_string(i);
    signature = sign(k.rsa2048(), message);
    if (signature[0] == 0) break;
  }
  ASSERT_EQ(signature[0], 0);
  const Bytes shortened(signature.begin() + 1, signature.end());
  // Both calls use nonce "n". The refused call must not consume it, or the next call would fail
  // too.
  EXPECT_FALSE(verify("a", "n", shortened, message));
  EXPECT_TRUE(verify("a", "n", signature, message));
}

TEST_F(SignatureTest, NonceLengthAndClockSkew) {
  add_device("a", base64(spki_der(keys().rsa2048())));
  const Bytes signature = sign(keys().rsa2048(), kMessage);
  // The extreme values check that the difference between timestamp and now is never computed into
  // a small value through overflow.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string nonce;
    std::int64_t timestamp;
    std::int64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {"", kNow, kNow, false},
      {"1", kNow, kNow, true},
      {std::string(128, 'x'), kNow, kNow, true},
      {std::string(129, 'y'), kNow, kNow, false},
      {"past-300", kNow - 300, kNow, true},
      {"future-300", kNow + 300, kNow, true},
      {"past-301", kNow - 301, kNow, false},
      {"future-301", kNow + 301, kNow, false},
      {"extremes", kMin, kMax, false},
      {"extremes reversed", kMax, kMin, false},
      {"wraps to zero", kMin, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify("a", c.nonce, signature, kMessage, c.timestamp, c.now), c.accepted)
        << c.nonce << " " << c.timestamp << " " << c.now;
  }
  // Only the four accepted cases leave a row: "1", the 128-byte nonce, and both ends of the
  // 300-second window.
  EXPECT_EQ(ledger_size(), 4u);
}

TEST_F(SignatureTest, NoncesAreSingleUsePerDevice) {
  add_device("a", base64(spki_der(keys().rsa2048())));
  add_device("b", base64(spki_der(keys().rsa4096())));
  const Bytes signature_a = sign(keys().rsa2048(), kMessage);

  // A signature from another device's key is refused and leaves the nonce unused.
  EXPECT_FALSE(verify("a", "n-1", sign(keys().rsa4096(), kMessage)));
  EXPECT_EQ(ledger_size(), 0u);
  EXPECT_TRUE(verify("a", "n-1", signature_a));
  // The same nonce five seconds later is refused. The ledger still has one row, recorded with
  // used_at equal to kNow.
  EXPECT_FALSE(verify("a", "n-1", signature_a, kMessage, kNow, kNow + 5));
  EXPECT_EQ(query(store_, "SELECT device_id, nonce, used_at FROM used_nonces"),
            (std::vector<Row>{{"a", "n-1", std::to_string(kNow)}}));
  // Nonces are scoped to a device, so "n-1" is still free for b.
  EXPECT_TRUE(verify("b", "n-1", sign(keys().rsa4096(), kMessage)));
  EXPECT_EQ(ledger_size(), 2u);
}

TEST_F(SignatureTest, RevokedAndUnknownDevicesAreRefused) {
  add_device("a", base64(spki_der(keys().rsa2048())));
  const Bytes signature = sign(keys().rsa2048(), kMessage);
  // An unknown device is refused with false, not with an error.
  EXPECT_FALSE(verify("never", "n-1", signature));
  EXPECT_TRUE(value_of(store_.revoke_device("a", kNow)));
  EXPECT_FALSE(verify("a", "n-1", signature));
  EXPECT_EQ(ledger_size(), 0u);
}

TEST_F(SignatureTest, CheapRefusalsDoNotNeedTheDatabase) {
  // A directory replaces the database file, so any attempt to open it fails. The three calls
  // before reached are refused without opening it, and only the one that passes the cheap checks
  // meets SQLite's error.
  std::filesystem::remove(store_.database_path());
  std::filesystem::create_directory(store_.database_path());
  const Bytes signature(256, 0x01);
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size());
  EXPECT_EQ(store_.verify_device_signature("a", kNow, "", signature, message, kNow), false);
  EXPECT_EQ(
      store_.verify_device_signature("a", kNow, std::string(129, 'n'), signature, message, kNow),
      false);
  EXPECT_EQ(store_.verify_device_signature("a", kNow - 301, "n", signature, message, kNow), false);
  auto reached = store_.verify_device_signature("a", kNow, "n", signature, message, kNow);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().kind, StoreError::Kind::sqlite);
  EXPECT_EQ(reached.error().text(), "unable to open database file");
}

}  // namespace
}  // namespace ostrevo::core::testing
