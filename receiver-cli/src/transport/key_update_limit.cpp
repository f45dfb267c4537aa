/*
 * Limits the KeyUpdate messages a TLS peer sends. watch() installs on_message as the connection's
 * message callback, with this object as its argument. on_message starts the run count again on
 * application data and passes each KeyUpdate to admit(), cutting the stream when it is refused.
 */
#include "transport/key_update_limit.hpp"

#include "transport/limits.hpp"

namespace ostrevo::server {

bool KeyUpdateLimit::admit(Clock::time_point now) {
  // A new window starts before the first KeyUpdate ever counted, or once a scaled kKeyUpdateWindow
  // has passed since the current one began.
  if (in_window_ == 0 || now - window_start_ >= scaled(kKeyUpdateWindow)) {
    window_start_ = now;
    in_window_ = 0;
  }
  ++in_window_;
  ++in_a_row_;
  // The ninth KeyUpdate within one window gives 9 > 8 and is refused. The counts keep rising past
  // the limits, so later KeyUpdates are refused too.
  return in_window_ <= kMaxKeyUpdatesPerWindow && in_a_row_ <= kMaxKeyUpdates;
}

void KeyUpdateLimit::watch(SSL* ssl, BufferedTcpStream& stream) {
  stream_ = &stream;
  SSL_set_msg_callback_arg(ssl, this);
  SSL_set_msg_callback(ssl, on_message);
}

void KeyUpdateLimit::on_message(int write_p, int, int content_type, const void* buf,
                                std::size_t len, SSL*, void* arg) {
  // Only received messages count, and an empty one has no type byte to read.
  if (write_p != 0 || len == 0) return;
  auto& self = *static_cast<KeyUpdateLimit*>(arg);
  const auto first = *static_cast<const unsigned char*>(buf);
  // TLS 1.3 reports each decrypted record's real type on its own, before what it carries.
  if (content_type == SSL3_RT_INNER_CONTENT_TYPE && first == SSL3_RT_APPLICATION_DATA) {
    self.application_data();
  } else if (content_type == SSL3_RT_HANDSHAKE && first == SSL3_MT_KEY_UPDATE) {
    if (!self.admit(Clock::now())) self.stream_->cut();
  }
}

}  // namespace ostrevo::server
