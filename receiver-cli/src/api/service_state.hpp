// The state every handler and the signature check receive.
#pragma once

#include "api/active_devices.hpp"
#include "api/certificate_cache.hpp"
#include "api/receive_root.hpp"
#include "http/http.hpp"
#include "ostrevo/core/store.hpp"
#include "runtime/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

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
  // Where the handlers' blocking steps run (server::run_in_line), so that no event loop waits
  // on a disk or on SQLite: steps that touch files (and may call the store too) on the
  // runtime's blocking pool, steps that only call the store on its store lane. Both lines are
  // bounded (kBlockingQueue, kStoreLaneQueue); a step that finds its line full is answered 503.
  server::JobLine blocking_pool;
  server::JobLine store_lane;
  // The paired, ACTIVE devices as last read from the store: requests from other ids are
  // refused from their heads.
  std::shared_ptr<ActiveDevices> active_devices;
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

// A handler whose whole work is store calls and file steps: `step(state, args...)` runs as one
// job on `where` (the state's blocking pool or store lane), on copies of what it is given; 503
// when that line is full.
template <class Step, class... Args>
boost::asio::awaitable<server::Response> blocking_answer(const server::JobLine& where,
                                                         const ServiceState& state, Step step,
                                                         Args... args) {
  auto job = [state, step, ... args = std::move(args)] { return step(state, args...); };
  auto answer = co_await server::run_in_line(where, std::move(job));
  co_return answer ? std::move(*answer) : server::Response::bare(503);
}

}  // namespace ostrevo::api
