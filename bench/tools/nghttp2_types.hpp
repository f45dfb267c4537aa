// Owners of nghttp2's objects, for the client and the reference server sessions.
#pragma once

#include <nghttp2/nghttp2.h>

#include <memory>
#include <string_view>

namespace ostrevo::bench {

struct SessionFree {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionFree>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksFree>;

// A header field that points at `name` and `value`, which must outlive the submission.
inline nghttp2_nv header_field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace ostrevo::bench
