#include "flood_plan.hpp"

#include "source_address.hpp"

#include <cstdio>
#include <thread>

namespace ostrevo::bench {

std::expected<FloodPlan, std::string> flood_plan(const Options& options) {
  const auto connect = options.text("connect");
  if (!connect) return std::unexpected(connect.error());
  const auto target = loopback_target(*connect);
  if (!target) return std::unexpected(target.error());
  const auto addresses = options.number("addresses");
  const auto seconds = options.number("seconds");
  if (!addresses || !seconds || *addresses == 0)
    return std::unexpected("--addresses and --seconds are needed");
  FloodPlan plan;
  plan.target = *target;
  plan.addresses = static_cast<std::uint32_t>(*addresses);
  plan.seconds = static_cast<double>(*seconds);
  plan.first_address =
      static_cast<std::uint32_t>(options.number_or("first-address", 0).value_or(0));
  return plan;
}

std::chrono::steady_clock::time_point flood_end(std::chrono::steady_clock::time_point started,
                                                const FloodPlan& plan) {
  return started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(plan.seconds));
}

void print_counts_each_second(std::chrono::steady_clock::time_point started,
                              std::chrono::steady_clock::time_point until,
                              std::initializer_list<const std::atomic<std::uint64_t>*> counts) {
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    for (const auto* count : counts)
      std::printf(" %llu", static_cast<unsigned long long>(count->load()));
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace ostrevo::bench
