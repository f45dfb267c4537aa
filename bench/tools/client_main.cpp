// ostrevo-bench-client: sends pre-signed requests back to back over one TLS connection and
// times them, for bench_upload. Bodies stream from one buffer in memory; every request is
// signed before the clock starts. Prints one JSON line per timed phase.
//
//   ostrevo-bench-client upload --host H --port P --protocol h2|h1 --size BYTES
//       [--range BYTES] [--items K] [--streams S] [--watch PID]...
//       (--device ID --key PEM --batch ID [--item ID]   signed item flow with verification
//        | [--put-prefix /put/])                          plain PUTs of each range
//   ostrevo-bench-client status --host H --port P --protocol h2|h1 --device ID --key PEM
//       --item ID --requests N [--streams S] [--watch PID]...

#include "client_session.hpp"
#include "cpu.hpp"
#include "options.hpp"
#include "signing.hpp"

#include "api/items.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/json.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>

namespace ostrevo::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Target {
  std::string host;
  std::uint16_t port = 0;
  bool http2 = true;
  std::vector<pid_t> watched;
};

std::expected<Target, std::string> read_target(const Options& options) {
  Target target;
  target.host = options.text_or("host", "127.0.0.1");
  const auto port = options.number("port");
  if (!port) return std::unexpected(port.error());
  if (*port == 0 || *port > 65535) return std::unexpected("--port out of range");
  target.port = static_cast<std::uint16_t>(*port);
  const std::string protocol = options.text_or("protocol", "h2");
  if (protocol != "h2" && protocol != "h1") return std::unexpected("--protocol is h2 or h1");
  target.http2 = protocol == "h2";
  for (const auto& text : options.all("watch")) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0)
      return std::unexpected("--watch takes a process id, not " + text);
    target.watched.push_back(pid);
  }
  return target;
}

// Wall time, this client's CPU time and the watched servers' CPU time of one phase.
class Phase {
 public:
  static std::expected<Phase, std::string> begin(const Target& target) {
    Phase phase(target);
    const auto server = processes_cpu_seconds(target.watched);
    if (!server) return std::unexpected(server.error());
    phase.server_cpu_ = *server;
    phase.own_cpu_ = own_cpu_seconds();
    phase.start_ = Clock::now();
    return phase;
  }

  // Prints {"phase":..., "requests":..., "bytes":..., "seconds":..., ...} on one line.
  std::expected<void, std::string> end(const char* name, std::size_t requests,
                                       std::uint64_t bytes) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double own = own_cpu_seconds() - own_cpu_;
    const auto server = processes_cpu_seconds(target_->watched);
    if (!server) return std::unexpected(server.error());
    std::printf(
        "{\"phase\":\"%s\",\"protocol\":\"%s\",\"requests\":%zu,\"bytes\":%llu,"
        "\"seconds\":%.6f,\"client_cpu_seconds\":%.3f,\"server_cpu_seconds\":%.3f}\n",
        name, target_->http2 ? "h2" : "h1", requests, static_cast<unsigned long long>(bytes),
        seconds, own, *server - server_cpu_);
    std::fflush(stdout);
    return {};
  }

 private:
  explicit Phase(const Target& target) : target_(&target) {}
  const Target* target_;
  Clock::time_point start_;
  double own_cpu_ = 0;
  double server_cpu_ = 0;
};

std::expected<void, std::string> expect_status(const std::vector<Answer>& answers,
                                               std::span<const Request> requests, bool exact_200) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const unsigned status = answers[i].status;
    if (exact_200 ? status != 200 : (status < 200 || status > 299))
      return std::unexpected(requests[i].method + " " + requests[i].path + " answered " +
                             std::to_string(status) + " " + answers[i].body);
  }
  return {};
}

std::expected<std::string, std::string> repeated_sha256(std::string_view block,
                                                        std::uint64_t times) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(openssl_error("SHA-256"));
  for (std::uint64_t i = 0; i < times; ++i) {
    if (EVP_DigestUpdate(context.get(), block.data(), block.size()) != 1)
      return std::unexpected(openssl_error("SHA-256"));
  }
  core::Sha256Digest digest{};
  if (EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) != 1)
    return std::unexpected(openssl_error("SHA-256"));
  return core::to_hex(digest.data(), digest.size());
}

std::expected<Request, std::string> signed_request(const Signer& signer, std::string method,
                                                   std::string path, std::string_view body,
                                                   std::string_view body_sha256,
                                                   Headers extra = {}) {
  auto headers = signer.headers(method, path, body_sha256);
  if (!headers) return std::unexpected(headers.error());
  headers->insert(headers->end(), extra.begin(), extra.end());
  return Request{std::move(method), std::move(path), std::move(*headers), body};
}

// The requests of one upload: item declarations (untimed), ranges, verifications.
struct UploadPlan {
  std::vector<std::string> item_bodies;  // JSON texts the declarations point into
  std::vector<Request> declarations;
  std::vector<Request> ranges;
  std::vector<Request> verifications;
};

std::expected<UploadPlan, std::string> plan_upload(const Options& options, std::string_view block,
                                                   std::uint64_t size, std::uint64_t items) {
  const std::uint64_t range = block.size();
  const std::uint64_t count = size / range;
  const std::string block_sha256 = core::sha256_hex(block);
  const auto range_header = [&](std::uint64_t n) {
    return Headers{
        {"content-range", "bytes " + std::to_string(n * range) + "-" +
                              std::to_string((n + 1) * range - 1) + "/" + std::to_string(size)},
        {"content-type", "application/octet-stream"}};
  };
  const std::string prefix = options.text_or("item", "bench");
  const auto item_id = [&](std::uint64_t i) {
    return items == 1 ? prefix : prefix + "-" + std::to_string(i);
  };
  UploadPlan plan;
  if (!options.has("device")) {
    const std::string put_prefix = options.text_or("put-prefix", "/put/");
    for (std::uint64_t n = 0; n < count; ++n)
      for (std::uint64_t i = 0; i < items; ++i)
        // No content-range here: nginx refuses a ranged PUT.
        plan.ranges.push_back({"PUT",
                               put_prefix + item_id(i) + "-" + std::to_string(n) + ".bin",
                               {{"content-type", "application/octet-stream"}},
                               block});
    return plan;
  }

  const auto device = options.text("device");
  const auto key = options.text("key");
  const auto batch = options.text("batch");
  if (!device || !key || !batch) return std::unexpected("--device, --key and --batch go together");
  const auto signer = Signer::load(*key, *device);
  if (!signer) return std::unexpected(signer.error());
  const auto item_sha256 = repeated_sha256(block, count);
  if (!item_sha256) return std::unexpected(item_sha256.error());
  plan.item_bodies.reserve(items);  // the declarations keep views into these texts
  for (std::uint64_t i = 0; i < items; ++i) {
    plan.item_bodies.push_back(core::to_json(api::ItemRequest{
        item_id(i), *batch, item_id(i), size, *item_sha256, "bench/" + item_id(i) + ".bin"}));
  }
  const std::string empty_sha256 = core::sha256_hex("");
  for (std::uint64_t i = 0; i < items; ++i) {
    auto declaration = signed_request(*signer, "POST", "/v1/items", plan.item_bodies[i],
                                      core::sha256_hex(plan.item_bodies[i]),
                                      {{"content-type", "application/json"}});
    if (!declaration) return std::unexpected(declaration.error());
    plan.declarations.push_back(std::move(*declaration));
    auto verification =
        signed_request(*signer, "POST", "/v1/items/" + item_id(i) + "/verify", "", empty_sha256);
    if (!verification) return std::unexpected(verification.error());
    plan.verifications.push_back(std::move(*verification));
  }
  for (std::uint64_t n = 0; n < count; ++n) {
    for (std::uint64_t i = 0; i < items; ++i) {
      auto put = signed_request(*signer, "PUT", "/v1/items/" + item_id(i) + "/content", block,
                                block_sha256, range_header(n));
      if (!put) return std::unexpected(put.error());
      plan.ranges.push_back(std::move(*put));
    }
  }
  return plan;
}

std::expected<void, std::string> run_upload(const Options& options) {
  const auto target = read_target(options);
  if (!target) return std::unexpected(target.error());
  const auto size = options.number("size");
  const auto range = options.number_or("range", 16 * kMiB);
  const auto items = options.number_or("items", 1);
  const auto streams = options.number_or("streams", 1);
  if (!size || !range || !items || !streams)
    return std::unexpected("bad --size, --range, --items or --streams");
  if (*range == 0 || *size == 0 || *size % *range != 0 || *items == 0)
    return std::unexpected("--size must be a positive multiple of --range");
  if (*streams > 1 && *size != *range)
    return std::unexpected("several streams need one range per item, in any order");

  // One body for every range: random, so that nothing on the way can compress it.
  std::string block(*range, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(block.size())) !=
      1)
    return std::unexpected(openssl_error("RAND_bytes"));
  const auto plan = plan_upload(options, block, *size, *items);
  if (!plan) return std::unexpected(plan.error());
  const bool signed_flow = !plan->declarations.empty();

  auto session = connect_session(target->host, target->port, target->http2);
  if (!session) return std::unexpected(session.error());
  if (signed_flow) {
    const auto declared = (*session)->exchange(plan->declarations, *streams);
    if (!declared) return std::unexpected(declared.error());
    if (auto ok = expect_status(*declared, plan->declarations, true); !ok) return ok;
  }

  auto phase = Phase::begin(*target);
  if (!phase) return std::unexpected(phase.error());
  const auto sent = (*session)->exchange(plan->ranges, *streams);
  if (!sent) return std::unexpected(sent.error());
  if (auto ended = phase->end("ranges", plan->ranges.size(), *size * *items); !ended) return ended;
  if (auto ok = expect_status(*sent, plan->ranges, signed_flow); !ok) return ok;
  if (!signed_flow) return {};

  phase = Phase::begin(*target);
  if (!phase) return std::unexpected(phase.error());
  const auto verified = (*session)->exchange(plan->verifications, *streams);
  if (!verified) return std::unexpected(verified.error());
  if (auto ended = phase->end("verify", plan->verifications.size(), *size * *items); !ended)
    return ended;
  if (auto ok = expect_status(*verified, plan->verifications, true); !ok) return ok;
  for (const Answer& answer : *verified) {
    if (answer.body.find("\"verification\":\"MATCH\"") == std::string::npos)
      return std::unexpected("verification answered " + answer.body);
  }
  return {};
}

std::expected<void, std::string> run_status(const Options& options) {
  const auto target = read_target(options);
  if (!target) return std::unexpected(target.error());
  const auto device = options.text("device");
  const auto key = options.text("key");
  const auto item = options.text("item");
  const auto count = options.number("requests");
  const auto streams = options.number_or("streams", 64);
  if (!device || !key || !item || !count || !streams)
    return std::unexpected("status needs --device, --key, --item and --requests");
  const auto signer = Signer::load(*key, *device);
  if (!signer) return std::unexpected(signer.error());
  const std::string path = "/v1/items/" + *item;
  const std::string empty_sha256 = core::sha256_hex("");
  std::vector<Request> requests;
  requests.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto request = signed_request(*signer, "GET", path, "", empty_sha256);
    if (!request) return std::unexpected(request.error());
    requests.push_back(std::move(*request));
  }
  auto session = connect_session(target->host, target->port, target->http2);
  if (!session) return std::unexpected(session.error());
  auto phase = Phase::begin(*target);
  if (!phase) return std::unexpected(phase.error());
  const auto answers = (*session)->exchange(requests, *streams);
  if (!answers) return std::unexpected(answers.error());
  if (auto ended = phase->end("status", requests.size(), 0); !ended) return ended;
  return expect_status(*answers, requests, true);
}

}  // namespace
}  // namespace ostrevo::bench

int main(int argc, char** argv) {
  using namespace ostrevo::bench;
  constexpr Command kCommands[] = {{"upload", run_upload}, {"status", run_status}};
  return run_command(argc, argv, kCommands);
}
