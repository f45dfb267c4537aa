/*
 * Gives tests scoped POSIX resources that undo themselves: a temporary directory deleted with its
 * contents, environment changes put back, a shell child whose output is discarded, and a loopback
 * socket holding the receiver's port. Each owner releases its resource in its destructor, and
 * copying is deleted so the release happens exactly once.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ostrevo/core/files.hpp"

extern char** environ;

namespace ostrevo::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so after the call the buffer holds the name of
  // the directory it created.
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrevo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Uses the error_code overload so that a failed removal cannot throw out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
  // Puts back the value each name had before its first change; nullopt means the variable was
  // absent, so it is removed again.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change to a name records its old value, so after set("A","1") and then
  // set("A","2") the destructor restores the original value, not "1".
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ChildProcess spawn_shell(const std::string& script) {
  // One write-only /dev/null descriptor is passed as both of the child's output streams.
  core::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::vector<std::string> env;
  // Copies the current environment, so the child sees variables set through ScopedEnv, such as
  // OSTREVO_STATE_DIR.
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, env, null.get(), null.get());
  if (!child) throw std::runtime_error("cannot start /bin/sh: " + child.error().message());
  return std::move(*child);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the file as raw bytes; a missing file leaves the stream failed and yields an empty
  // string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Replaces any earlier contents; a write failure is not reported.
  out << text;
}

}  // namespace ostrevo::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostrevo::testing {

PortListener::PortListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(43821);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("127.0.0.1:43821 is taken by another program");
  }
}

PortListener::~PortListener() {
  ::close(fd_);
}

}  // namespace ostrevo::testing
