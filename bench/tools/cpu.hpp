// CPU time of processes, for CPU seconds per GiB beside each rate.
#pragma once

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>

namespace ostrevo::bench {

// User plus system time of every thread of `pid` so far (/proc/<pid>/stat), in seconds.
std::expected<double, std::string> process_cpu_seconds(pid_t pid);
// The sum over `pids`.
std::expected<double, std::string> processes_cpu_seconds(std::span<const pid_t> pids);
// User plus system time of this process so far.
double own_cpu_seconds();

}  // namespace ostrevo::bench
