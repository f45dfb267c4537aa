// What the page's status poll reports: readiness of the receiver child, the address phones
// use, and the store's device and batch lists.
#pragma once

#include <arpa/inet.h>

#include <boost/describe/class.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrevo/core/store.hpp"
#include "receiver_process.hpp"

namespace ostrevo {

inline constexpr std::string_view kReceiverStoppedMessage =
    "Receiver stopped. See receiver.log; port 43821 may already be in use.";
inline constexpr std::string_view kPoisonedLockMessage =
    "poisoned lock: another task failed inside";

// Written as compact JSON with the keys in this order (core::to_json).
struct ReceiverStatus {
  bool ready = false;
  std::optional<std::string> error;
  std::string address;
  std::vector<core::DeviceSummary> devices;
  std::vector<core::BatchSummary> batches;
};
BOOST_DESCRIBE_STRUCT(ReceiverStatus, (), (ready, error, address, devices, batches))

std::expected<ReceiverStatus, std::string> receiver_status(ReceiverProcess& process);

// This computer's address on its outgoing route, found by connecting (not sending on) a UDP
// socket towards `route_target`; "127.0.0.1" when that fails or gives a loopback address.
std::string local_address(std::string_view route_target = "8.8.8.8");

}  // namespace ostrevo
