// Temporary directories, environment overrides and child processes for the desktop's tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "child_process.hpp"

namespace ostrevo::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables for the scope, restoring the previous values after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// `/bin/sh -c script`, with output discarded.
ChildProcess spawn_shell(const std::string& script);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace ostrevo::testing

namespace ostrevo::testing {

// Accepts connections on 127.0.0.1:43821 (the kernel completes them; nothing is read) for the
// lifetime of the object. Throws when the port is taken.
class PortListener {
 public:
  PortListener();
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ostrevo::testing
