// Start-up of the receiver child: program lookup, its environment and its log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "receiver_process.hpp"

namespace ostrevo {

// OSTREVO_RECEIVER_BIN if set; else ostrevo-receiver beside this executable if anything is
// there; else the bare name, for a PATH lookup.
std::string receiver_program();

// This process's environment with OSTREVO_STATE_DIR, OSTREVO_RECEIVE_ROOT and OSTREVO_LISTEN
// replaced, in that order, at the end.
std::vector<std::string> receiver_environment(const std::filesystem::path& state_dir,
                                              const std::filesystem::path& receive_root);

// Probes the port, creates the state directory, empties receiver.log and starts
// `<program> serve` with its output in that log. A failure becomes the record's start error
// (also written to standard error) instead of a child.
std::unique_ptr<ReceiverProcess> start_receiver(const std::filesystem::path& state_dir,
                                                const std::filesystem::path& receive_root);

}  // namespace ostrevo
