// The paired, ACTIVE devices with their public keys, and the open pairing sessions with the
// digests of their secrets, kept in memory so that work needing no key is judged before it costs
// a store call. A signed request from any other id is refused from its head alone (no body read,
// no store call), and one whose signature does not verify under the listed key is refused from
// memory once its body is read. A pairing attempt whose id and secret match no open session is
// refused from memory, exactly as the store would refuse it. The store stays the authority: a
// request that passes here still has its signature, time window, nonce and device checked
// there, a pairing that passes is still decided there, and a device revoked by another process
// is refused by the store, which takes it off the list.
//
// Both are read at start, and again, together, before a request from an id not on the list, or
// a pairing attempt with an id not among the sessions, is refused whenever the database may
// have changed since (its change counter moved: any commit, by any process sharing the state
// directory). Such a request waits for a read that began after it came and takes that read's
// answer, so a device paired, or a session opened, a moment ago, here or elsewhere, is never
// refused. Listed ids pass at once without a read: every signed request commits its nonce, so
// re-reading on every change would cost each of a phone's requests a store call. A listed
// session's secret digest and expiry never change, so an attempt that names it is judged at
// once too. A device paired through this process's own pairing route is listed at once, and its
// session leaves the list. An id leaves the list only when the store says that it is not
// ACTIVE.
//
// One read runs at a time, as one of the receiver's own jobs on the store lane, which never
// yields its place; the requests that wait share it. A signed request takes one of its
// address's keyless places while it waits; a pairing attempt already holds one. Thread-safe.
#pragma once

#include "http/peer.hpp"
#include "ostrevo/core/crypto.hpp"
#include "ostrevo/core/device_key.hpp"
#include "ostrevo/core/store.hpp"
#include "runtime/coalesced_read.hpp"
#include "runtime/store_lane.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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
  // What the sessions say of a pairing attempt.
  enum class Pairing {
    open,        // a session that the store may consume: the store decides
    closed,      // no open session with this id and secret: the store would answer 401
    unreadable,  // the database cannot be read: the store answers the attempt as it would
    busy,        // no answer in time
  };

  // Reads run as the receiver's own jobs on `lane`.
  ActiveDevices(std::shared_ptr<const core::ReceiverStore> store,
                std::shared_ptr<server::StoreLane> lane);

  // Reads the list and the sessions now, on the calling thread (start-up). False when the store
  // failed; they are then read when first needed.
  bool load();

  // The verdict on a signed request from `device_id`, made by `peer` (none in tests), within
  // kDeviceListWait.
  boost::asio::awaitable<Admission> admits(std::string device_id,
                                           std::shared_ptr<server::Peer> peer);

  // The verdict on a pairing attempt with `pairing_id` and `one_time_secret` at `now`, within
  // kDeviceListWait. The attempt holds its address's keyless place already.
  boost::asio::awaitable<Pairing> pairing(std::string pairing_id, std::string one_time_secret,
                                          std::int64_t now);

  // A device that this process paired through `pairing_id`: listed at once, and the session,
  // consumed, leaves the list.
  void learn(const core::PairedDevice& device, const std::string& pairing_id);
  // The store found `device_id` not ACTIVE: it leaves the list.
  void forget(const std::string& device_id);

  // Reads of the list so far, load() included.
  std::uint64_t reads() const;
  // Requests waiting for a read.
  std::size_t waiting() const;

 private:
  struct Session {
    std::vector<std::uint8_t> secret_hash;
    std::int64_t expires_at = 0;
  };

  // Under mutex_: the verdict of the list as it stands.
  Admission listed(const std::string& device_id) const;
  // Under mutex_: whether a listed session takes this secret at `now`; nullopt when `pairing_id`
  // is not listed.
  std::optional<bool> session_takes(const std::string& pairing_id,
                                    const core::Sha256Digest& secret_hash, std::int64_t now) const;
  // Whether the database changed since the last read: nullopt when it cannot be read.
  std::optional<bool> changed() const;
  // Waits for a read that begins after the call: true when it read the store, false when the
  // store failed, nullopt when none ended in time or it found no place.
  boost::asio::awaitable<std::optional<bool>> fresh_read();
  // Reads the counter, the list and the sessions; false when the store failed.
  bool read();
  // Under mutex_: takes what was read after `counter`.
  void apply(std::uint32_t counter, std::vector<core::PairedDevice> devices,
             std::vector<core::OpenPairing> sessions);

  const std::shared_ptr<const core::ReceiverStore> store_;
  const std::shared_ptr<server::StoreLane> lane_;
  server::CoalescedRead<bool> reader_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const core::DeviceKey>> devices_;
  std::unordered_map<std::string, Session> sessions_;
  std::optional<std::uint32_t> counter_;  // as read just before the list; none: stale
  std::uint64_t loads_ = 0;               // reads made by load()
};

}  // namespace ostrevo::api
