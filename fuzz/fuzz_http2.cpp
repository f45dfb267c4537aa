// The HTTP/2 server session fed raw bytes after the client's connection preface; every
// request that becomes ready is answered, and its body read as it arrives.
#include "server/http2_session.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrevo::server;
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Http2Session session;
  std::string out;
  if (!session.receive({reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size()}))
    return 0;
  // Feed in a few pieces so that frames split across reads are exercised too.
  std::size_t used = 0;
  std::size_t piece = size > 0 ? (data[0] % 61) + 1 : 1;
  std::vector<std::shared_ptr<Http2Stream>> live;
  std::set<std::int32_t> answered;
  while (used < size) {
    const std::size_t n = std::min(piece, size - used);
    if (!session.receive({data + used, n})) return 0;
    used += n;
    piece = piece * 3 + 1;
    for (auto& stream : session.take_ready()) live.push_back(stream);
    for (auto& stream : live) {
      if (!stream->pending.empty()) {
        session.consume(*stream, stream->pending.size());
        stream->pending.clear();
      }
      if (stream->remote_closed && !stream->closed && answered.insert(stream->id).second)
        session.submit_response(*stream, Response::text(200, stream->method + stream->target));
    }
    out.clear();
    if (!session.produce(out, 1 << 20)) return 0;
  }
  return 0;
}
