#include "options.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>

namespace ostrevo::bench {

std::expected<Options, std::string> Options::parse(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc)
      return std::unexpected("expected --name value, got " + name);
    options.values_[name.substr(2)].push_back(argv[i + 1]);
  }
  return options;
}

std::expected<std::string, std::string> Options::text(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::unexpected("--" + name + " is required");
  return found->second.front();
}

std::string Options::text_or(const std::string& name, std::string fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second.front();
}

std::expected<std::uint64_t, std::string> Options::number(const std::string& name) const {
  const auto value = text(name);
  if (!value) return std::unexpected(value.error());
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (error != std::errc() || end != value->data() + value->size())
    return std::unexpected("--" + name + " must be a whole number");
  return number;
}

std::expected<std::uint64_t, std::string> Options::number_or(const std::string& name,
                                                             std::uint64_t fallback) const {
  if (!has(name)) return fallback;
  return number(name);
}

std::vector<std::string> Options::all(const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

int run_command(int argc, char** argv, std::span<const Command> commands) {
  // A peer that closes early must show up as a failed write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string command = argc >= 2 ? argv[1] : "";
  const auto options = Options::parse(argc, argv, 2);
  for (const Command& known : commands) {
    if (command != known.name) continue;
    if (!options) {
      std::fprintf(stderr, "%s\n", options.error().c_str());
      return 2;
    }
    if (const auto done = known.run(*options); !done) {
      std::fprintf(stderr, "%s %s: %s\n", argv[0], known.name, done.error().c_str());
      return 1;
    }
    return 0;
  }
  std::string names;
  for (const Command& known : commands)
    names += (names.empty() ? "" : "|") + std::string(known.name);
  std::fprintf(stderr, "usage: %s %s --name value ...\n", argv[0], names.c_str());
  return 2;
}

}  // namespace ostrevo::bench
