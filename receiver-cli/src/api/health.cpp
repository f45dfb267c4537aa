#include "api/health.hpp"

#include "ostrevo/core/crypto.hpp"
#include "server/record.hpp"
#include "server/text.hpp"

#include <fstream>
#include <iterator>
#include <optional>

namespace ostrevo::api {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return text;
}

}  // namespace

boost::asio::awaitable<server::Response> health() {
  co_return server::Response::json(200, server::to_json_object(HealthResponse{}));
}

boost::asio::awaitable<server::Response> certificate(const ServiceState& state) {
  // The certificate lives beside the database, in the state directory.
  const auto path = state.store->database_path().parent_path() / "receiver-cert.pem";
  const auto text = read_file(path);
  if (!text || !server::is_valid_utf8(*text)) co_return server::Response::bare(500);
  auto fingerprint = core::certificate_fingerprint(*text);
  if (!fingerprint) co_return server::Response::bare(500);
  co_return server::Response::json(
      200, server::to_json_object(CertificateResponse{std::move(*fingerprint)}));
}

}  // namespace ostrevo::api
