/*
 * Follows the TLS record layer byte by byte, across reads of any size. admit rebuilds each 5-byte
 * record header, checks it, and then counts off the record's body. Only bodies of handshake
 * records go to admit_handshake, which rebuilds 4-byte message headers the same way and checks
 * their type and declared length. All state lives in members, so a header split across reads
 * resumes where it stopped, and a refusal sticks.
 */
#include "transport/handshake_gate.hpp"

#include "transport/limits.hpp"

#include <algorithm>

namespace ostrevo::server {
namespace {

constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;
constexpr std::uint8_t kClientHello = 1;
// The longest record TLS 1.3 allows: 2^14 bytes of plaintext, and 256 of encryption beyond.
constexpr std::size_t kMaxRecordSize = (1 << 14) + 256;

}  // namespace

bool HandshakeGate::admit(std::span<const unsigned char> bytes) {
  while (!refused_ && !bytes.empty()) {
    if (record_left_ == 0) {
      // A header split between reads keeps its progress in record_header_seen_, so the next call
      // resumes it.
      record_header_[record_header_seen_++] = bytes.front();
      bytes = bytes.subspan(1);
      if (record_header_seen_ == record_header_.size()) {
        record_header_seen_ = 0;
        refused_ = !admit_record_header();
      }
      continue;
    }
    const std::size_t n = std::min(record_left_, bytes.size());
    // Bodies of other record types are counted off but not examined.
    if (record_type_ == kHandshake) refused_ = !admit_handshake(bytes.first(n));
    record_left_ -= n;
    bytes = bytes.subspan(n);
  }
  return !refused_;
}

bool HandshakeGate::admit_record_header() {
  record_type_ = record_header_[0];
  // Bytes 3 and 4 hold the length, big-endian: 0x01 0x00 gives 256.
  record_left_ = std::size_t{record_header_[3]} << 8 | record_header_[4];
  const bool first = !opened_;
  opened_ = true;
  // Only the first record must be a handshake. opened_ stays set for every record after it.
  if (first && record_type_ != kHandshake) return false;
  // Alerts (21) come between the two types; every other type is no TLS 1.3 record.
  if (record_type_ < kChangeCipherSpec || record_type_ > kApplicationData) return false;
  // Byte 1 must be 3, and an empty record is refused as well as an overlong one.
  return record_header_[1] == 3 && record_left_ > 0 && record_left_ <= kMaxRecordSize;
}

bool HandshakeGate::admit_handshake(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    if (message_left_ == 0) {
      message_header_[message_header_seen_++] = bytes.front();
      bytes = bytes.subspan(1);
      if (message_header_seen_ < message_header_.size()) continue;
      message_header_seen_ = 0;
      // A TLS 1.3 client sends no plaintext handshake message but its ClientHello.
      if (message_header_[0] != kClientHello) return false;
      // Three bytes, big-endian: 0x00 0x02 0x00 declares 512. The message may span several
      // records, because message_left_ carries over between them.
      message_left_ = std::size_t{message_header_[1]} << 16 | std::size_t{message_header_[2]} << 8 |
                      message_header_[3];
      if (message_left_ > kMaxClientHello) return false;
      continue;
    }
    const std::size_t n = std::min(message_left_, bytes.size());
    message_left_ -= n;
    bytes = bytes.subspan(n);
  }
  return true;
}

}  // namespace ostrevo::server
