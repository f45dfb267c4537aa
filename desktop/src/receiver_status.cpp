/*
 * Gathers what the page's status poll shows. receiver_status holds the child lock, asks whether
 * the child has exited and probes the port only for one still running. It then opens the store to
 * list devices and recent batches, and adds this computer's address with the receiver port.
 * get_receiver_status serializes that record as JSON.
 */
#include "receiver_status.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/expected.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/json.hpp"
#include "page_commands.hpp"
#include "program_stop.hpp"
#include "receiver_port.hpp"

namespace ostrevo {

std::string local_address(std::string_view route_target) {
  const std::string fallback = "127.0.0.1";
  core::UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return fallback;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (::inet_pton(AF_INET, std::string(route_target).c_str(), &target.sin_addr) != 1) {
    return fallback;
  }
  // Connecting a datagram socket only selects the route; nothing is sent.
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return fallback;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return fallback;
  }
  if ((ntohl(local.sin_addr.s_addr) >> 24) == 127) return fallback;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return fallback;
  return text;
}

std::expected<ReceiverStatus, std::string> receiver_status(ReceiverProcess& process) {
  auto child = process.child.lock();
  // The guard is held until the function returns, so stop_receiver cannot take the child out while
  // its status is read.
  if (!child) return std::unexpected(std::string(kPoisonedLockMessage));

  ReceiverStatus status;
  bool probed = false;
  if (**child) {
    auto ended = (**child)->try_wait();
    // A failure to query the child is returned as the error rather than counted as an exit.
    if (!ended) return std::unexpected(core::os_error_text(ended.error()));
    if (!*ended) {
      probed = true;
      status.ready = probe_receiver_port();
    }
  }

  auto store = core::ReceiverStore::open(state_directory_or_stop());
  if (!store) return std::unexpected(store.error().text());
  // Without a probe (no child, or one that has exited), the error is the start-up failure if there
  // was one, else the generic stopped text. A probed child that is not ready yet reports no error.
  if (!probed) {
    status.error =
        process.startup_error ? *process.startup_error : std::string(kReceiverStoppedMessage);
  }
  status.address = local_address() + ":" + std::to_string(kReceiverPort);
  auto devices = store->devices();
  if (!devices) return std::unexpected(devices.error().text());
  status.devices = std::move(*devices);
  auto batches = store->recent_batches();
  if (!batches) return std::unexpected(batches.error().text());
  status.batches = std::move(*batches);
  return status;
}

CommandResult get_receiver_status(ReceiverProcess& process) {
  return core::transform(receiver_status(process),
                         [](const ReceiverStatus& status) { return core::to_json(status); });
}

}  // namespace ostrevo
