// The rules on what a TLS peer may send: the bytes before its handshake ends, and how often it
// may ask for new keys.
#include "transport/handshake_gate.hpp"
#include "transport/key_update_limit.hpp"
#include "transport/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrevo::server {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds a TLS record header: the content type, the version bytes 3 and 1, then the length in two
// big-endian bytes. For example, record(22, 516) gives {22, 3, 1, 2, 4}, since 516 is 0x204.
// Callers append the payload themselves.
Bytes record(std::uint8_t type, std::size_t length) {
  return {type, 3, 1, static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length & 0xff)};
}

// Builds a handshake message header: the type, then a three-byte big-endian length. For example,
// message_header(1, 512) gives {1, 0, 2, 0}.
Bytes message_header(std::uint8_t type, std::size_t length) {
  return {type, static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8 & 0xff),
          static_cast<unsigned char>(length & 0xff)};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A ClientHello of `length` bytes in one record.
Bytes hello(std::size_t length) {
  // The record length also counts the four-byte message header, so hello(512) is 5 + 4 + 512 = 521
  // bytes.
  return join({record(22, length + 4), message_header(1, length), Bytes(length, 0x42)});
}

TEST(HandshakeGate, AdmitsClientHellosWithinTheLimitAndRefusesTheRest) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool admitted;
  };
  const std::size_t most = kMaxClientHello;
  // In the two-record case, the first record carries the message header and 16380 bytes and the
  // second carries the last 4. In the split-header case, the header bytes {1, 0, 2, 0} arrive two
  // per record and declare 512. The declared 125 KiB is 125 << 10 = 128000 bytes. The oversized
  // record is one byte past 2^14 + 256.
  const std::vector<Case> cases = {
      {"a phone's ClientHello", hello(512), true},
      {"the longest ClientHello, over two records",
       join({record(22, 16384), message_header(1, most), Bytes(16380, 1), record(22, 4),
             Bytes(4, 1)}),
       true},
      {"a ClientHello whose header spans two records",
       join({record(22, 2), {1, 0}, record(22, 502), {2, 0}, Bytes(500, 1)}), true},
      {"then the encrypted rest of the handshake and data",
       join({hello(512), record(20, 1), {1}, record(23, 100), Bytes(100, 7)}), true},
      {"a second ClientHello after a retry request",
       join({hello(512), record(20, 1), {1}, hello(2000)}), true},
      {"a declared 125 KiB ClientHello", join({record(22, 16384), message_header(1, 125 << 10)}),
       false},
      {"one byte past the limit", join({record(22, 16384), message_header(1, most + 1)}), false},
      {"a second ClientHello past the limit",
       join({hello(512), record(20, 1), {1}, record(22, 16384), message_header(1, most + 1)}),
       false},
      {"an HTTP request instead of TLS", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T'}, false},
      {"application data first", join({record(23, 100), Bytes(4, 0)}), false},
      {"another handshake message first", join({record(22, 100), message_header(2, 96)}), false},
      {"an unknown record type later", join({hello(512), record(24, 10)}), false},
      {"a record longer than TLS allows", join({hello(512), record(23, (1 << 14) + 257)}), false},
      {"an empty record", join({hello(512), record(23, 0)}), false},
  };
  for (const auto& c : cases) {
    // Whole, and byte by byte as a trickling client sends it: the same verdict.
    HandshakeGate whole;
    EXPECT_EQ(whole.admit(c.bytes), c.admitted) << c.name;
    HandshakeGate trickled;
    bool admitted = true;
    // Each call replaces the verdict, so only the answer to the final byte is compared. That is
    // enough because a refused gate keeps refusing.
    for (const unsigned char byte : c.bytes) admitted = trickled.admit({&byte, 1});
    EXPECT_EQ(admitted, c.admitted) << c.name << " (byte by byte)";
  }
}

TEST(HandshakeGate, DecidesOnTheOpeningBytesAndStaysRefused) {
  const Bytes oversized = join({record(22, 16384), message_header(1, 125 << 10)});
  // Five record-header bytes plus four message-header bytes: the assertion pins kOpeningSize at 9,
  // so the gate refuses on exactly the bytes that declare the oversized length.
  ASSERT_EQ(oversized.size(), HandshakeGate::kOpeningSize);
  HandshakeGate gate;
  EXPECT_FALSE(gate.admit(oversized));
  // Once the gate has refused, later bytes of any kind are refused too.
  EXPECT_FALSE(gate.admit(Bytes(100, 0)));

  HandshakeGate fine;
  const Bytes opening = hello(512);
  // The same split at kOpeningSize, this time for a 512-byte ClientHello: both halves are
  // admitted.
  EXPECT_TRUE(fine.admit({opening.data(), HandshakeGate::kOpeningSize}));
  EXPECT_TRUE(fine.admit({opening.data() + HandshakeGate::kOpeningSize,
                          opening.size() - HandshakeGate::kOpeningSize}));
}

TEST(KeyUpdateLimit, AFewUpdatesPassAFloodDoesNot) {
  using namespace std::chrono_literals;
  const auto start = KeyUpdateLimit::Clock::time_point() + 1h;
  const auto window = scaled(kKeyUpdateWindow);

  // As many as a window allows, then one more in the same window.
  KeyUpdateLimit burst;
  // kMaxKeyUpdatesPerWindow updates at one instant all pass. The next, half a window later and so
  // still inside the same window, is refused.
  for (std::size_t i = 0; i < kMaxKeyUpdatesPerWindow; ++i) EXPECT_TRUE(burst.admit(start));
  EXPECT_FALSE(burst.admit(start + window / 2));

  // One per window, with application data between, goes on for ever.
  KeyUpdateLimit phone;
  // Here the updates are spaced a full window apart, with application_data() after each. Ten times
  // kMaxKeyUpdates of them all pass, so application data clears the count that the slow case below
  // runs into.
  for (std::size_t i = 0; i < 10 * kMaxKeyUpdates; ++i) {
    EXPECT_TRUE(phone.admit(start + i * window)) << i;
    phone.application_data();
  }

  // Slow but without application data: in a row, up to the limit.
  KeyUpdateLimit slow;
  // Spacing alone is not enough. kMaxKeyUpdates updates a window apart pass, and the next, still a
  // window later, is refused because no application data came in between.
  for (std::size_t i = 0; i < kMaxKeyUpdates; ++i) EXPECT_TRUE(slow.admit(start + i * window));
  EXPECT_FALSE(slow.admit(start + kMaxKeyUpdates * window));
}

}  // namespace
}  // namespace ostrevo::server
