// The HTTP/2 server session fed raw bytes after the client's connection preface; every
// request that becomes ready has its body collected within a limit and is answered, and
// stalled answers are reset, as the transport does.
#include "ostrevo/core/crypto.hpp"
#include "transport/http2_session.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrevo::server;
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A small budget, so that streams also wait for room and get it back as others finish.
  const auto budget = std::make_shared<BodyBudget>(256 * 1024, 128 * 1024);
  Http2Session session(budget->account(), std::make_shared<HeadBudget>(
                                              HeadBudget::Sizes{64 * 1024, 32 * 1024, 32 * 1024, 0})
                                              ->account());
  std::string out;
  if (!session.receive({reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size()}))
    return 0;
  // Feed in a few pieces so that frames split across reads are exercised too.
  std::size_t used = 0;
  std::size_t piece = size > 0 ? (data[0] % 61) + 1 : 1;
  const std::size_t limit = size > 1 ? std::size_t{data[1]} * 1024 : 4096;
  const bool stall_all = size > 2 && (data[2] & 1) != 0;
  std::vector<std::shared_ptr<Http2Stream>> live;
  std::set<std::int32_t> answered;
  while (used < size) {
    const std::size_t n = std::min(piece, size - used);
    if (!session.receive({data + used, n})) return 0;
    used += n;
    piece = piece * 3 + 1;
    for (auto& stream : session.take_ready()) {
      session.collect(*stream, limit);
      live.push_back(stream);
    }
    for (auto& stream : live) {
      if (stream->closed || !answered.insert(stream->id).second) continue;
      if (stream->too_large) {
        session.submit_response(*stream, Response::bare(413));
      } else if (stream->remote_closed) {
        const ReceivedBody body = stream->body.finish();
        if (body.bytes->size() > limit) __builtin_trap();
        // The digest taken as the pieces arrived is the digest of the whole.
        if (body.sha256 != ostrevo::core::sha256(*body.bytes)) __builtin_trap();
        session.submit_response(*stream, Response::text(200, stream->method + stream->target));
      } else {
        answered.erase(stream->id);
      }
    }
    session.grant_waiting();
    // Now and then every answer still waiting counts as stalled.
    if (stall_all) session.reset_stalled_responses(std::chrono::steady_clock::now());
    out.clear();
    if (!session.produce(out, 1 << 20)) return 0;
  }
  return 0;
}
