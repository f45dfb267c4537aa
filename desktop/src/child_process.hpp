// A started child process, identified by its pid until it has been reaped.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrevo {

class ChildProcess {
 public:
  // Starts `program` (looked up through PATH unless it contains "/") with `args` (without the
  // program name) and exactly the environment `env` ("NAME=value" entries), its standard output
  // and error on the given descriptors; standard input and the working directory are inherited.
  static std::expected<ChildProcess, std::error_code> spawn(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env,
                                                            int stdout_fd, int stderr_fd);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // The owner decides whether a child is stopped; dropping the handle leaves it running.
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended (reaping it), nullopt while it still runs. Once
  // reaped the status is remembered, so later calls see the same end.
  std::expected<std::optional<int>, std::error_code> try_wait();
  // SIGKILL; does nothing once the child has been reaped, so a reused pid is never signalled.
  std::error_code kill();
  // Blocks until the child has ended.
  std::expected<int, std::error_code> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace ostrevo
