#include "api/health.hpp"

#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/json.hpp"
#include "ostrevo/core/store.hpp"
#include "ostrevo/core/utf8.hpp"

namespace ostrevo::api {
namespace {

// The file read and the fingerprint, as one blocking job.
server::Response fingerprint_answer(const ServiceState& state) {
  // The certificate lives beside the database, in the state directory.
  const auto path = state.store->database_path().parent_path() / core::kCertificateFile;
  const auto text = core::read_file(path);
  if (!text || !core::is_valid_utf8(*text)) return server::Response::bare(500);
  auto fingerprint = core::certificate_fingerprint(*text);
  if (!fingerprint) return server::Response::bare(500);
  return server::Response::json(200, core::to_json(CertificateResponse{std::move(*fingerprint)}));
}

}  // namespace

boost::asio::awaitable<server::Response> health() {
  co_return server::Response::json(200, core::to_json(HealthResponse{}));
}

boost::asio::awaitable<server::Response> certificate(const ServiceState& state) {
  co_return co_await blocking_answer(state.blocking_pool, state, &fingerprint_answer);
}

}  // namespace ostrevo::api
