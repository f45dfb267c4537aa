// ostrevo-bench-reference: what the receiver is measured against, for bench_upload.
//
//   ostrevo-bench-reference serve --listen 127.0.0.1:PORT --cert PEM --key PEM
//       (--sink yes | --state DIR --receive DIR --device ID --device-key PEM)
//     A TLS 1.3 server (HTTP/1.1 and HTTP/2) on one thread, one connection at a time. With
//     --sink it reads every request whole and answers 200 without doing anything with it; else
//     it does the receiver's own per-request work for items, uploads and verification, serially.
//   ostrevo-bench-reference status --state DIR --device ID --device-key PEM --requests N
//     The store work of N signed item-status requests done directly in one thread, without any
//     network: one JSON line like the client's.

#include "cpu.hpp"
#include "options.hpp"
#include "serial_service.hpp"
#include "server_session.hpp"
#include "signing.hpp"

#include "api/items.hpp"
#include "app/tls_identity.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/json.hpp"

#include <chrono>
#include <cstdio>

namespace ostrevo::bench {
namespace {

std::expected<SerialService, std::string> prepare_service(const Options& options,
                                                          const Signer& signer) {
  const auto state = options.text("state");
  if (!state) return std::unexpected(state.error());
  const auto public_key = signer.public_key_base64();
  if (!public_key) return std::unexpected(public_key.error());
  const std::string receive = options.text_or("receive", *state + "/received");
  return SerialService::prepare(*state, receive, signer.device_id(), *public_key);
}

std::expected<Signer, std::string> load_signer(const Options& options) {
  const auto device = options.text("device");
  const auto key = options.text("device-key");
  if (!device || !key) return std::unexpected("--device and --device-key are required");
  return Signer::load(*key, *device);
}

std::expected<void, std::string> run_serve(const Options& options) {
  const auto listen = options.text("listen");
  const auto cert = options.text("cert");
  const auto key = options.text("key");
  if (!listen || !cert || !key) return std::unexpected("serve needs --listen, --cert and --key");
  Handler handler = discard;
  if (!options.has("sink")) {
    const auto signer = load_signer(options);
    if (!signer) return std::unexpected(signer.error());
    auto service = prepare_service(options, *signer);
    if (!service) return std::unexpected(service.error());
    handler = [service = std::move(*service)](server::Request& request, std::string_view body) {
      return service.handle(request, body);
    };
  }
  // The receiver's own TLS settings and identity.
  auto context = server::load_tls_context(*cert, *key);
  if (!context) return std::unexpected(context.error());
  const auto listener = listen_on(*listen);
  if (!listener) return std::unexpected(listener.error());
  std::printf("listening on %s\n", listen->c_str());
  std::fflush(stdout);
  while (true) {
    auto socket = accept_tls(context->native_handle(), listener->get());
    if (!socket) {
      std::fprintf(stderr, "%s\n", socket.error().c_str());
      continue;
    }
    const auto served =
        socket->alpn() == "h2" ? serve_http2(*socket, handler) : serve_http1(*socket, handler);
    if (!served) std::fprintf(stderr, "connection: %s\n", served.error().c_str());
  }
}

server::Request make_request(std::string method, std::string path, const Headers& headers) {
  server::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = headers;
  return request;
}

std::expected<void, std::string> run_status(const Options& options) {
  const auto signer = load_signer(options);
  if (!signer) return std::unexpected(signer.error());
  const auto count = options.number("requests");
  if (!count) return std::unexpected(count.error());
  const auto service = prepare_service(options, *signer);
  if (!service) return std::unexpected(service.error());

  const std::string item_id = "status-item";
  const std::string declaration = core::to_json(api::ItemRequest{
      item_id, "bench", item_id, 1, core::sha256_hex("x"), "bench/status-item.bin"});
  auto headers = signer->headers("POST", "/v1/items", core::sha256_hex(declaration));
  if (!headers) return std::unexpected(headers.error());
  headers->emplace_back("content-type", "application/json");
  auto declare = make_request("POST", "/v1/items", *headers);
  if (const auto answer = service->handle(declare, declaration); answer.status != 200)
    return std::unexpected("item declaration answered " + std::to_string(answer.status));

  const std::string path = "/v1/items/" + item_id;
  const std::string empty_sha256 = core::sha256_hex("");
  std::vector<server::Request> requests;
  requests.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto signed_headers = signer->headers("GET", path, empty_sha256);
    if (!signed_headers) return std::unexpected(signed_headers.error());
    requests.push_back(make_request("GET", path, *signed_headers));
  }

  const double cpu_before = own_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto& request : requests) {
    if (const auto answer = service->handle(request, ""); answer.status != 200)
      return std::unexpected("item status answered " + std::to_string(answer.status));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = own_cpu_seconds() - cpu_before;
  std::printf(
      "{\"phase\":\"status-direct\",\"requests\":%zu,\"bytes\":0,\"seconds\":%.6f,"
      "\"client_cpu_seconds\":0,\"server_cpu_seconds\":%.3f}\n",
      requests.size(), seconds, cpu);
  return {};
}

}  // namespace
}  // namespace ostrevo::bench

int main(int argc, char** argv) {
  using namespace ostrevo::bench;
  constexpr Command kCommands[] = {{"serve", run_serve}, {"status", run_status}};
  return run_command(argc, argv, kCommands);
}
