// The command-line options of the benchmark tools: "--name value" pairs after a command word.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace ostrevo::bench {

class Options {
 public:
  // argv from index `first` on; a name may repeat (its values are kept in order).
  static std::expected<Options, std::string> parse(int argc, char** argv, int first);
  bool has(const std::string& name) const { return values_.contains(name); }
  std::expected<std::string, std::string> text(const std::string& name) const;
  std::string text_or(const std::string& name, std::string fallback) const;
  std::expected<std::uint64_t, std::string> number(const std::string& name) const;
  std::expected<std::uint64_t, std::string> number_or(const std::string& name,
                                                      std::uint64_t fallback) const;
  std::vector<std::string> all(const std::string& name) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct Command {
  const char* name;
  std::expected<void, std::string> (*run)(const Options& options);
};

// The whole of a tool's main: picks the command named by argv[1], runs it with the options
// after it, and turns the outcome into the exit status (0, 1 on failure, 2 on bad usage).
int run_command(int argc, char** argv, std::span<const Command> commands);

}  // namespace ostrevo::bench
