// The ids of the paired, ACTIVE devices, kept in memory so that a signed request from any other
// id is refused from its head alone: no store call, no body read, no place in the store lane.
// The store stays the authority: a request from a listed id still has its signature checked
// there, and a device revoked by another process is refused by the store.
//
// The list is read at start, and again before a request from an id not on it is refused
// whenever the database may have changed since (its change counter moved: any commit, by any
// process sharing the state directory). Such a request waits for a read that began after it
// came, so a device paired a moment ago, here or elsewhere, is never refused. Listed ids pass at
// once without a read: every signed request commits its nonce, so re-reading on every change
// would cost each of a phone's requests a store call. A listed id that the store refuses is
// dropped, so the list follows a revocation from that request on.
//
// One read runs at a time, on the store lane; the requests that wait share it. Thread-safe.
#pragma once

#include "ostrevo/core/store.hpp"
#include "runtime/blocking.hpp"
#include "transport/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace ostrevo::api {

class ActiveDevices : public std::enable_shared_from_this<ActiveDevices> {
 public:
  // Reads run as jobs on `reader`.
  ActiveDevices(std::shared_ptr<const core::ReceiverStore> store,
                boost::asio::any_io_executor reader);

  // Reads the list now, on the calling thread (start-up). False when the store failed; the list
  // is then read when it is first needed.
  bool load();

  // Whether a signed request from `device_id` may go on to its body and the store. False when
  // the device is not among the ACTIVE devices; nullopt when the list could not be read again
  // within kDeviceListWait. When the list cannot be read at all, the request goes on and the
  // store answers it.
  boost::asio::awaitable<std::optional<bool>> admits(std::string device_id);

  // The store refused a request from `device_id`: it may have been revoked. It leaves the list,
  // and the list is read again before the next id not on it is refused.
  void forget(const std::string& device_id);

  // Reads of the list so far, load() included.
  std::uint64_t reads() const;
  // Requests waiting for a read.
  std::size_t waiting() const;

 private:
  // Under mutex_: starts a read unless one runs; the number of the read that will see the
  // database as it is now.
  std::uint64_t request_read();
  void read();
  // Under mutex_: takes the list read after `counter`, unless the read failed.
  bool apply(std::uint32_t counter,
             std::expected<std::vector<core::DeviceSummary>, core::StoreError> devices);

  const std::shared_ptr<const core::ReceiverStore> store_;
  const boost::asio::any_io_executor reader_;

  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
  std::optional<std::uint32_t> counter_;  // as read just before the list; none: stale
  bool reading_ = false;
  bool again_ = false;           // a request came during the running read: read once more
  std::uint64_t started_ = 0;    // reads started
  std::uint64_t finished_ = 0;   // reads finished
  std::uint64_t succeeded_ = 0;  // the number of the latest read that found the list
  // A request waiting for a read; its entry goes when the read ends or the request stops
  // waiting.
  struct Waiter {
    std::uint64_t read;  // the number of the read that answers it
    std::weak_ptr<server::Signal> signal;
    boost::asio::any_io_executor loop;  // where the signal lives
  };
  std::vector<Waiter> waiting_;
};

}  // namespace ostrevo::api
