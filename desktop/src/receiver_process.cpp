#include "receiver_process.hpp"

namespace ostrevo {

void stop_receiver(ReceiverProcess& process) {
  auto guard = process.child.lock();
  if (!guard) return;
  std::optional<ChildProcess> child = std::exchange(**guard, std::nullopt);
  if (!child) return;
  // Neither failure can be acted on: the process is ending either way.
  (void)child->kill();
  (void)child->wait();
}

ReceiverProcess::~ReceiverProcess() {
  stop_receiver(*this);
}

}  // namespace ostrevo
