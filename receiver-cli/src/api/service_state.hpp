// The state every handler and the signature check receive.
#pragma once

#include "api/active_devices.hpp"
#include "api/certificate_cache.hpp"
#include "api/receive_root.hpp"
#include "http/http.hpp"
#include "ostrevo/core/store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/store_lane.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrevo::api {

// An asynchronous mutex: lock = co_await async_send, unlock = try_receive. Waiting suspends the
// coroutine instead of blocking a worker thread.
using ItemLock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Holds an ItemLock from acquire() until destruction, so every path out of a handler,
// exceptions included, unlocks it.
class ItemLockGuard {
 public:
  static boost::asio::awaitable<ItemLockGuard> acquire(ItemLock& lock);
  ItemLockGuard(ItemLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ItemLockGuard& operator=(ItemLockGuard&&) = delete;
  ~ItemLockGuard();

 private:
  explicit ItemLockGuard(ItemLock& lock) : lock_(&lock) {}
  ItemLock* lock_;
};

struct ServiceState {
  std::shared_ptr<const core::ReceiverStore> store;
  std::filesystem::path receive_root;  // canonical, absolute; fixed for the life of the process
  std::shared_ptr<std::array<std::unique_ptr<ItemLock>, 64>> item_locks;
  // Where the handlers' blocking steps run, so that no event loop waits on a disk or on SQLite:
  // steps that touch files (and may call the store too) on the runtime's blocking pool, steps
  // that only call the store on its store lane, whose paired line serves requests signed with a
  // paired device's key before the receiver's own device-list reads and the keyless line's
  // pairing attempts.
  // Every line is bounded (kBlockingQueue, kStoreLaneQueue, kKeylessLaneQueue); a step that
  // finds no place is answered 503.
  server::JobLine blocking_pool;
  std::shared_ptr<server::StoreLane> store_lane;
  // The paired, ACTIVE devices and their keys, and the open pairing sessions, as last read from
  // the store: requests from other ids are refused from their heads, wrong signatures and
  // pairing attempts that no session takes from memory.
  std::shared_ptr<ActiveDevices> active_devices;
  // Runs after each read while verification or revalidation hashes a file. Empty in the
  // service; a test sets it to change the file at a known point of the hash.
  std::function<void()> hash_probe;
  // The answer of the certificate route, kept in memory while receiver-cert.pem stays as it is.
  std::shared_ptr<CertificateCache> certificate;

  // The locks live on `executor`; the pool and the lane may be that same executor (tests). The
  // certificate beside the database is read here, once.
  static ServiceState make(core::ReceiverStore store, std::filesystem::path receive_root,
                           const boost::asio::any_io_executor& executor,
                           boost::asio::any_io_executor blocking_pool,
                           boost::asio::any_io_executor store_lane);

  // The lock whose index is the first byte of SHA-256(item id) modulo 64.
  ItemLock& item_lock(std::string_view item_id) const;

  // The receive root bound to the batch (binding it to receive_root when it has none yet),
  // held open: 500 when the store fails, 503 when the bound root is not an existing directory.
  std::expected<ReceiveRoot, unsigned> root_for(std::string_view batch_id) const;
};

// Index into item_locks for an item id.
std::size_t item_lock_index(std::string_view item_id);

// Where a paired device's step runs: the blocking pool, or the store lane's paired line.
using StepLine = std::variant<server::JobLine, std::shared_ptr<server::StoreLane>>;

// Runs `job` as one blocking step on `where`; nullopt when it found no place there.
template <class Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_step(const StepLine& where,
                                                                           Job job) {
  if (const auto* lane = std::get_if<std::shared_ptr<server::StoreLane>>(&where))
    co_return co_await server::run_on_lane(**lane, std::nullopt, std::move(job));
  co_return co_await server::run_in_line(std::get<server::JobLine>(where), std::move(job));
}

// A handler whose whole work is store calls and file steps: `step(state, args...)` runs as one
// job on `where`, on copies of what it is given; 503 when it finds no place there.
template <class Step, class... Args>
boost::asio::awaitable<server::Response> blocking_answer(const StepLine& where,
                                                         const ServiceState& state, Step step,
                                                         Args... args) {
  auto job = [state, step, ... args = std::move(args)] { return step(state, args...); };
  auto answer = co_await run_step(where, std::move(job));
  co_return answer ? std::move(*answer) : server::Response::bare(503);
}

}  // namespace ostrevo::api
