// Checks the x-timestamp grammar against a plain reference: an optional sign, ASCII digits, a
// value in the signed 64-bit range; an accepted value is signed as its canonical decimal text.
#include "api/auth.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::int64_t> reference(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ostrevo::api::parse_timestamp(text);
  if (parsed != reference(text)) std::abort();
  if (parsed) {
    const std::string line = ostrevo::api::signed_string("GET", "/", *parsed, "n", "d");
    const std::string canonical = std::to_string(*parsed);
    if (line != "GET\n/\n" + canonical + "\nn\nd") std::abort();
    if (ostrevo::api::parse_timestamp(canonical) != parsed) std::abort();
  }
  return 0;
}
