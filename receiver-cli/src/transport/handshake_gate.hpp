// What a client may send before its TLS handshake ends, checked on the bytes as they come off the
// socket, before the TLS library buffers them. The TLS library sizes its buffer for a handshake
// message by the length the message declares, up to 128 KiB for a ClientHello; a client would
// make it hold that much per connection with a few bytes. Here a plaintext handshake message
// (the ClientHello, and the second one after a HelloRetryRequest) may declare at most
// kMaxClientHello, the first record must carry a handshake and its first message must be a
// ClientHello, and no record may be longer than TLS allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrevo::server {

class HandshakeGate {
 public:
  // The first record's header and its first handshake message's header: enough to decide
  // before the connection holds anything but these bytes.
  static constexpr std::size_t kOpeningSize = 9;

  // Takes the client's next bytes; false once they broke a rule, and from then on.
  bool admit(std::span<const unsigned char> bytes);

 private:
  bool admit_record_header();
  bool admit_handshake(std::span<const unsigned char> bytes);

  std::array<unsigned char, 5> record_header_{};
  std::size_t record_header_seen_ = 0;
  std::uint8_t record_type_ = 0;
  std::size_t record_left_ = 0;
  std::array<unsigned char, 4> message_header_{};
  std::size_t message_header_seen_ = 0;
  std::size_t message_left_ = 0;
  bool opened_ = false;
  bool refused_ = false;
};

}  // namespace ostrevo::server
