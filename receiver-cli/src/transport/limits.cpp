/*
 * Reads the test timer factor once and applies it. scaled() multiplies a timer by the factor, and
 * stall_bytes() turns kStallRate over the scaled kStallWindow into a byte count.
 */
#include "transport/limits.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ostrevo::server {

double timer_scale() {
  // The static lambda runs only once, so later changes to the variable have no effect.
  static const double scale = [] {
    const char* text = std::getenv("OSTREVO_TEST_TIMER_SCALE");
    if (text == nullptr) return 1.0;
    const std::string_view value(text);
    double parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Only ever shorter: the variable cannot lengthen a limit.
    if (error != std::errc() || end != value.data() + value.size() || !(parsed > 0) || parsed > 1)
      return 1.0;
    return parsed;
  }();
  return scale;
}

std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration timer) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(timer * timer_scale());
}

std::size_t stall_bytes() {
  const std::chrono::duration<double> window = scaled(kStallWindow);
  // Unscaled, 8192 bytes a second over 2 seconds gives 16384 bytes.
  return static_cast<std::size_t>(static_cast<double>(kStallRate) * window.count());
}

}  // namespace ostrevo::server
