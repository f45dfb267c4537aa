/*
 * Builds the state shared by all handlers and supplies per-item asynchronous locks and each
 * batch's receive root. make wires the store, shared and read-only, into the store lane, the
 * active-device list and the certificate cache, which is opened in the database's folder. Each
 * item id maps to one of 64 one-slot channels, so handlers serialise work per item; distinct items
 * may share a lock.
 */
#include "api/service_state.hpp"

#include "ostrevo/core/crypto.hpp"
#include "transport/limits.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ostrevo::api {

// Suspends until the single slot is empty, then fills it; the guard exists only once the lock is
// held.
boost::asio::awaitable<ItemLockGuard> ItemLockGuard::acquire(ItemLock& lock) {
  // The channel holds one message: sending fills it (locked); a second sender waits until
  // the holder's try_receive empties it.
  co_await lock.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return ItemLockGuard(lock);
}

ItemLockGuard::~ItemLockGuard() {
  // A moved-from guard has a null lock_, so only the last owner frees the slot, letting one
  // waiting sender through.
  if (lock_ != nullptr) lock_->try_receive([](boost::system::error_code) {});
}

ServiceState ServiceState::make(core::ReceiverStore store, std::filesystem::path receive_root,
                                const boost::asio::any_io_executor& executor,
                                boost::asio::any_io_executor blocking_pool,
                                boost::asio::any_io_executor store_lane) {
  // The 64 locks sit behind a shared pointer, so every copy of the state uses the same locks.
  auto locks = std::make_shared<std::array<std::unique_ptr<ItemLock>, 64>>();
  // Capacity 1 is what makes each channel a mutex.
  for (auto& lock : *locks) lock = std::make_unique<ItemLock>(executor, 1);
  auto shared_store = std::make_shared<const core::ReceiverStore>(std::move(store));
  auto lane = std::make_shared<server::StoreLane>(std::move(store_lane), server::kStoreLaneQueue,
                                                  server::kKeylessLaneQueue);
  auto devices = std::make_shared<ActiveDevices>(shared_store, lane);
  server::JobLine pool_line(std::move(blocking_pool), server::kBlockingQueue);
  // The certificate lives beside the database, in the state directory.
  auto certificate =
      std::make_shared<CertificateCache>(shared_store->database_path().parent_path(), pool_line);
  return ServiceState{std::move(shared_store),
                      std::move(receive_root),
                      std::move(locks),
                      std::move(pool_line),
                      std::move(lane),
                      std::move(devices),
                      {},
                      std::move(certificate)};
}

std::size_t item_lock_index(std::string_view item_id) {
  // For example, a first hash byte of 131 gives index 131 % 64 = 3.
  return core::sha256(item_id)[0] % 64;
}

ItemLock& ServiceState::item_lock(std::string_view item_id) const {
  return *(*item_locks)[item_lock_index(item_id)];
}

std::expected<ReceiveRoot, unsigned> ServiceState::root_for(std::string_view batch_id) const {
  auto bound = store->bind_batch_root(batch_id, receive_root);
  // A store failure gives 500, while a bound path that is no usable directory gives 503 below.
  if (!bound) return std::unexpected(500u);
  // Opening it is the directory test: missing, not a directory or not reachable all fail.
  auto root = ReceiveRoot::open(std::filesystem::path(*bound));
  if (!root) return std::unexpected(503u);
  return std::move(*root);
}

}  // namespace ostrevo::api
