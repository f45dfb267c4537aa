// The state every handler and the signature check receive.
#pragma once

#include "ostrevo/core/store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

namespace ostrevo::api {

// An asynchronous mutex: lock = co_await async_send, unlock = try_receive. Waiting suspends the
// coroutine instead of blocking a worker thread.
using ItemLock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ServiceState {
  std::shared_ptr<const core::ReceiverStore> store;
  std::filesystem::path receive_root;  // canonical, absolute; fixed for the life of the process
  std::shared_ptr<std::array<std::unique_ptr<ItemLock>, 64>> item_locks;

  static ServiceState make(core::ReceiverStore store, std::filesystem::path receive_root,
                           const boost::asio::any_io_executor& executor);

  // The lock whose index is the first byte of SHA-256(item id) modulo 64.
  ItemLock& item_lock(std::string_view item_id) const;
};

}  // namespace ostrevo::api
