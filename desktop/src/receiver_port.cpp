/*
 * Checks whether something accepts TCP connections on the loopback receiver port. It uses a
 * non-blocking connect that waits at most kProbeTimeout, and every failure, including a timeout,
 * reads as not listening.
 */
#include "receiver_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ostrevo/core/files.hpp"

namespace ostrevo {

bool probe_receiver_port() {
  core::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kReceiverPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      0) {
    return true;
  }
  // EINPROGRESS means the connection is still pending; any other error is treated as a refusal.
  if (errno != EINPROGRESS) return false;
  pollfd waiting{socket_fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(kProbeTimeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

}  // namespace ostrevo
