/*
 * Creates and looks up a paired device's batches. Each route copies only the two identity headers
 * out of the request and runs its whole handler as one blocking job, creation on the blocking pool
 * and lookup on the store lane. A handler first confirms the signed device against the store, then
 * checks its input, then works with the store, where any failure answers 500. Creating a batch
 * twice is accepted when the repeat describes the same batch.
 */
#include "api/batches.hpp"

#include "api/auth.hpp"
#include "api/clock.hpp"
#include "api/paths.hpp"
#include "ostrevo/core/json.hpp"

namespace ostrevo::api {
namespace {

// The whole of each handler, as one blocking job.

server::Response store_batch(const ServiceState& state, const server::Headers& headers,
                             const BatchRequest& body) {
  // Gives 401 when the id or key header is missing or empty, or the key no longer matches the
  // stored one; 500 when the store fails.
  const auto device_id = authenticated_device(*state.store, headers);
  if (!device_id) return server::Response::bare(device_id.error());
  if (body.batch_id.empty() || body.source_batch_id.empty() || body.device_id.empty() ||
      body.relative_directory.empty()) {
    return server::Response::bare(400);
  }
  // A valid body that names any device other than the signing one gets 403.
  if (body.device_id != *device_id) return server::Response::bare(403);
  // The directory is judged against receive_root, and its refusal status is answered as it stands.
  if (const auto checked = safe_relative(state.receive_root, body.relative_directory); !checked) {
    return server::Response::bare(checked.error());
  }

  const auto created_at = now();
  const auto inserted = state.store->create_batch(body.batch_id, *device_id, body.source_batch_id,
                                                  body.relative_directory, created_at);
  if (!inserted) return server::Response::bare(500);
  // The lookup is by id and device, so an id held by another device finds nothing and gets 409, as
  // does a repeat whose directory differs.
  if (!*inserted) {
    // A repeat is answered like the first request only when it describes the same batch.
    const auto existing = state.store->batch(body.batch_id, *device_id);
    if (!existing) return server::Response::bare(500);
    if (!*existing || (*existing)->source_batch_id != body.source_batch_id ||
        (*existing)->relative_directory != body.relative_directory) {
      return server::Response::bare(409);
    }
  }
  // A new batch and a matching repeat both come here, so each binds the batch to the current
  // receive root.
  if (!state.store->bind_batch_root(body.batch_id, state.receive_root)) {
    return server::Response::bare(500);
  }
  return server::Response::bare(201);
}

server::Response find_batch(const ServiceState& state, const server::Headers& headers,
                            const std::string& batch_id) {
  const auto device_id = authenticated_device(*state.store, headers);
  if (!device_id) return server::Response::bare(device_id.error());
  // Looked up under the signing device, so another device's batch answers 404.
  const auto batch = state.store->batch(batch_id, *device_id);
  if (!batch) return server::Response::bare(500);
  if (!*batch) return server::Response::bare(404);
  return server::Response::json(200,
                                core::to_json(BatchResponse{(*batch)->id, (*batch)->source_batch_id,
                                                            (*batch)->relative_directory}));
}

}  // namespace

boost::asio::awaitable<server::Response> create_batch(const ServiceState& state,
                                                      server::Request& request, BatchRequest body) {
  co_return co_await blocking_answer(state.blocking_pool, state, &store_batch,
                                     identity_headers(request.headers), std::move(body));
}

boost::asio::awaitable<server::Response> get_batch(const ServiceState& state,
                                                   server::Request& request, std::string batch_id) {
  co_return co_await blocking_answer(state.store_lane, state, &find_batch,
                                     identity_headers(request.headers), std::move(batch_id));
}

}  // namespace ostrevo::api
