#include "child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace ostrevo {

namespace {

// The actions are usable, and destroyed at the end, only when their initialisation succeeded.
struct FileActions {
  posix_spawn_file_actions_t actions;
  int init_error;
  FileActions() : init_error(posix_spawn_file_actions_init(&actions)) {}
  ~FileActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

std::vector<char*> c_strings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, int stdout_fd, int stderr_fd) {
  FileActions files;
  if (files.init_error != 0) {
    return std::unexpected(std::error_code(files.init_error, std::generic_category()));
  }
  // dup2 in the child clears close-on-exec on the copies, so only descriptors 1 and 2 survive.
  if (int rc = posix_spawn_file_actions_adddup2(&files.actions, stdout_fd, STDOUT_FILENO)) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  if (int rc = posix_spawn_file_actions_adddup2(&files.actions, stderr_fd, STDERR_FILENO)) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  std::vector<char*> argv = c_strings(&program, args);
  std::vector<char*> envp = c_strings(nullptr, env);
  pid_t pid = 0;
  // glibc reports a failed exec (missing file, no permission) as the result of posix_spawnp.
  if (int rc =
          posix_spawnp(&pid, program.c_str(), &files.actions, nullptr, argv.data(), envp.data())) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (rc == 0) return std::nullopt;
  status_ = status;
  return status_;
}

std::error_code ChildProcess::kill() {
  if (status_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  status_ = status;
  return status;
}

}  // namespace ostrevo
