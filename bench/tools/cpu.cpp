#include "cpu.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ostrevo::bench {

std::expected<double, std::string> process_cpu_seconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::unexpected("cannot read " + path);
  // The command name may hold spaces and parentheses; the fields start after its last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::unexpected("unexpected " + path);
  std::istringstream fields(line.substr(close + 1));
  std::string skipped;
  // Fields 3 to 13 (state .. cmajflt) come before utime (14) and stime (15).
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return std::unexpected("unexpected " + path);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::unexpected("no clock tick rate");
  return static_cast<double>(user + system) / static_cast<double>(ticks);
}

std::expected<double, std::string> processes_cpu_seconds(std::span<const pid_t> pids) {
  double total = 0;
  for (const pid_t pid : pids) {
    const auto seconds = process_cpu_seconds(pid);
    if (!seconds) return seconds;
    total += *seconds;
  }
  return total;
}

double own_cpu_seconds() {
  rusage usage{};
  // RUSAGE_SELF of the calling process cannot fail.
  (void)::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace ostrevo::bench
