// The paired, ACTIVE devices with their public keys, kept in memory so that a signed request is
// judged before it costs a store call: one from any other id is refused from its head alone (no
// body read, no store call), and one whose signature does not verify under the listed key is
// refused from memory once its body is read. The store stays the authority: a request that
// passes here still has its signature, time window, nonce and device checked there, and a device
// revoked by another process is refused by the store, which takes it off the list.
//
// The list is read at start, and again before a request from an id not on it is refused
// whenever the database may have changed since (its change counter moved: any commit, by any
// process sharing the state directory). Such a request waits for a read that began after it
// came and takes that read's answer, so a device paired a moment ago, here or elsewhere, is never
// refused. Listed ids pass at once without a read: every signed request commits its nonce, so
// re-reading on every change would cost each of a phone's requests a store call. A device paired
// through this process's own pairing route is listed at once. An id leaves the list only when
// the store says that it is not ACTIVE.
//
// One read runs at a time, on the store lane's keyless line; the requests that wait share it,
// and each takes one of its address's keyless places while it waits. Thread-safe.
#pragma once

#include "http/peer.hpp"
#include "ostrevo/core/device_key.hpp"
#include "ostrevo/core/store.hpp"
#include "runtime/store_lane.hpp"
#include "transport/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrevo::api {

class ActiveDevices : public std::enable_shared_from_this<ActiveDevices> {
 public:
  // What the list says of a device id.
  struct Admission {
    enum class Verdict {
      listed,      // ACTIVE; `key` checks its signatures (none: its stored key never verifies)
      unknown,     // not an ACTIVE device
      unreadable,  // the database cannot be read: the store answers the request as it would
      busy,        // no answer in time, or no place to wait for one
    };
    Verdict verdict = Verdict::unknown;
    std::shared_ptr<const core::DeviceKey> key;
  };

  // Reads run as keyless jobs on `lane`.
  ActiveDevices(std::shared_ptr<const core::ReceiverStore> store,
                std::shared_ptr<server::StoreLane> lane);

  // Reads the list now, on the calling thread (start-up). False when the store failed; the list
  // is then read when it is first needed.
  bool load();

  // The verdict on a signed request from `device_id`, made by `peer` (none in tests), within
  // kDeviceListWait.
  boost::asio::awaitable<Admission> admits(std::string device_id,
                                           std::shared_ptr<server::Peer> peer);

  // A device that this process paired: listed at once.
  void learn(const core::PairedDevice& device);
  // The store found `device_id` not ACTIVE: it leaves the list.
  void forget(const std::string& device_id);

  // Reads of the list so far, load() included.
  std::uint64_t reads() const;
  // Requests waiting for a read.
  std::size_t waiting() const;

 private:
  class ReadJob;
  // A request waiting for a read; its entry goes when the read ends or the request stops
  // waiting.
  struct Waiter {
    std::uint64_t read;  // the number of the read that answers it
    std::string device_id;
    std::weak_ptr<server::Signal> signal;
    std::shared_ptr<std::optional<Admission>> answer;  // set, under mutex_, by that read
    boost::asio::any_io_executor loop;                 // where the signal lives
  };

  // Under mutex_: the verdict of the list as it stands.
  Admission listed(const std::string& device_id) const;
  // Under mutex_: asks for a read, which the caller starts outside the lock when `start` says
  // so (none runs yet); the number of the read that will see the database as it is now.
  std::uint64_t request_read(bool& start);
  void start_read();
  void read();
  // The lane had no place for the read: its waiters are answered busy.
  void read_dropped();
  struct Read {
    std::optional<std::uint32_t> counter;
    std::expected<std::vector<core::PairedDevice>, core::StoreError> devices;
  };
  // Answers the waiters of the reads finished so far, from `read` (none: it never ran), and
  // starts the next read when one was asked for meanwhile.
  void end_read(std::optional<Read> read);
  void wake(const std::vector<Waiter>& answered);
  // Under mutex_: takes the list read after `counter`, unless the read failed.
  bool apply(std::uint32_t counter,
             std::expected<std::vector<core::PairedDevice>, core::StoreError> devices);

  const std::shared_ptr<const core::ReceiverStore> store_;
  const std::shared_ptr<server::StoreLane> lane_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const core::DeviceKey>> devices_;
  std::optional<std::uint32_t> counter_;  // as read just before the list; none: stale
  bool reading_ = false;
  bool again_ = false;          // a request came during the running read: read once more
  std::uint64_t started_ = 0;   // reads started
  std::uint64_t finished_ = 0;  // reads finished
  std::vector<Waiter> waiting_;
};

}  // namespace ostrevo::api
