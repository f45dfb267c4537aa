// The two records the desktop's handlers share: the receive directory and the receiver child.
#pragma once

#include "child_process.hpp"
#include "poisonable_mutex.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ostrevo {

struct ReceiverConfig {
  explicit ReceiverConfig(std::filesystem::path root) : receive_root(std::move(root)) {}
  PoisonableMutex<std::filesystem::path> receive_root;
};

// Owns the receiver child: releasing the record stops a child it still holds.
struct ReceiverProcess {
  ReceiverProcess(std::optional<std::string> error, std::optional<ChildProcess> started)
      : startup_error(std::move(error)), child(std::move(started)) {}
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;
  ~ReceiverProcess();

  const std::optional<std::string> startup_error;
  PoisonableMutex<std::optional<ChildProcess>> child;
};

// Takes the child out and kills and reaps it; failures are ignored because the caller is on
// its way out. A poisoned lock leaves the child alone.
void stop_receiver(ReceiverProcess& process);

}  // namespace ostrevo
