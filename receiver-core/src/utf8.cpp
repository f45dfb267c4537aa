#include "utf8.hpp"

#include <cstdint>

namespace ostrevo::core::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts, and the range its second byte must fall in;
// 0 for bytes that never start a sequence.
struct Lead {
  int length;
  std::uint8_t low;
  std::uint8_t high;
};

Lead lead_of(std::uint8_t byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    const Lead lead = lead_of(byte);
    if (lead.length == 1) {
      out.push_back(bytes[i++]);
      continue;
    }
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < static_cast<std::size_t>(lead.length) && i + k < bytes.size(); ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      const std::uint8_t low = k == 1 ? lead.low : 0x80;
      const std::uint8_t high = k == 1 ? lead.high : 0xBF;
      if (next < low || next > high) break;
    }
    if (k == static_cast<std::size_t>(lead.length)) {
      out.append(bytes.substr(i, k));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

}  // namespace ostrevo::core::detail
