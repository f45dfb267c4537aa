/*
 * Starts the receiver child. start_receiver calls launch, which refuses if something already
 * answers on the receiver port. It then creates the state directory, picks the program and the
 * environment, opens receiver.log twice and spawns the program with "serve". Any failure text is
 * printed to standard error and kept as the ReceiverProcess's startup error. The record therefore
 * exists whether or not a child was started.
 */
#include "receiver_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/files.hpp"
#include "receiver_port.hpp"

extern char** environ;

namespace ostrevo {

namespace {

constexpr std::string_view kReceiverName = "ostrevo-receiver";

std::expected<ChildProcess, std::string> launch(const std::filesystem::path& state_dir,
                                                const std::filesystem::path& receive_root) {
  // A port that already accepts connections is reported with kPortInUseMessage before any
  // directory or log is touched.
  if (probe_receiver_port()) return std::unexpected(std::string(kPortInUseMessage));
  if (auto made = core::make_directories(state_dir); !made) {
    return std::unexpected(core::os_error_text(made.error()));
  }
  const std::string program = receiver_program();
  const std::vector<std::string> environment = receiver_environment(state_dir, receive_root);

  const std::filesystem::path log = state_dir / "receiver.log";
  // Both streams append: with a private position, standard output would overwrite whatever
  // standard error had added after its last write.
  core::UniqueFd out(
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(core::os_error_text(core::last_os_error()));
  core::UniqueFd err(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!err) return std::unexpected(core::os_error_text(core::last_os_error()));

  // The environment reaches the child as C strings: a NUL (which receive-root.json can carry
  // as "\u0000") would cut the directory short and the receiver would store photos elsewhere.
  if (receive_root.native().find('\0') != std::string::npos) {
    return std::unexpected(std::string("Cannot start receiver: nul byte found in provided data"));
  }
  auto child = ChildProcess::spawn(program, {"serve"}, environment, out.get(), err.get());
  if (!child) {
    return std::unexpected("Cannot start receiver: " + core::os_error_text(child.error()));
  }
  return std::move(*child);
}

}  // namespace

std::string receiver_program() {
  // The variable's value is used as it stands, even when it is empty.
  if (const char* configured = std::getenv("OSTREVO_RECEIVER_BIN")) return configured;
  std::error_code error;
  // If /proc/self/exe cannot be read, or has no parent, the bare name is used for a PATH lookup.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && self.has_parent_path()) {
    const std::filesystem::path beside = self.parent_path() / kReceiverName;
    struct stat st {};
    // Any file system entry with that name counts, whether or not it is executable.
    if (::stat(beside.c_str(), &st) == 0) return beside.string();
  }
  return std::string(kReceiverName);
}

std::vector<std::string> receiver_environment(const std::filesystem::path& state_dir,
                                              const std::filesystem::path& receive_root) {
  const std::string_view replaced[] = {
      "OSTREVO_STATE_DIR=", "OSTREVO_RECEIVE_ROOT=", "OSTREVO_LISTEN="};
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool keep = true;
    for (std::string_view prefix : replaced) keep = keep && !text.starts_with(prefix);
    if (keep) environment.emplace_back(text);
  }
  environment.push_back("OSTREVO_STATE_DIR=" + state_dir.string());
  environment.push_back("OSTREVO_RECEIVE_ROOT=" + receive_root.string());
  // Listens on all interfaces, at the same port that probe_receiver_port checks on loopback and
  // the pairing payload advertises.
  environment.push_back("OSTREVO_LISTEN=0.0.0.0:43821");
  return environment;
}

std::unique_ptr<ReceiverProcess> start_receiver(const std::filesystem::path& state_dir,
                                                const std::filesystem::path& receive_root) {
  auto child = launch(state_dir, receive_root);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return std::make_unique<ReceiverProcess>(child.error(), std::nullopt);
  }
  return std::make_unique<ReceiverProcess>(std::nullopt, std::move(*child));
}

}  // namespace ostrevo
