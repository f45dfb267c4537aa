#include "utf8.hpp"

#include <glib.h>

#include <cstdint>

namespace ostrevo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed prefix of the sequence starting at `bytes[0]` (which is not ASCII):
// the whole sequence when it is complete, otherwise the bytes before the first one that does not
// fit, at least 1. `complete` tells which.
std::size_t sequence_prefix(std::string_view bytes, bool& complete) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  complete = false;
  if (length == 0) return 1;
  std::size_t k = 1;
  for (; k < length && k < bytes.size(); ++k) {
    const auto next = static_cast<std::uint8_t>(bytes[k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) break;
  }
  complete = k == length;
  return k;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  // GLib stops at a NUL, so each NUL-free stretch is checked on its own.
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    const std::string_view part = bytes.substr(0, nul);
    if (!part.empty() && !g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) {
      return false;
    }
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    if (static_cast<std::uint8_t>(bytes[0]) < 0x80) {
      text.push_back(bytes[0]);
      bytes.remove_prefix(1);
      continue;
    }
    bool complete = false;
    const std::size_t taken = sequence_prefix(bytes, complete);
    text.append(complete ? bytes.substr(0, taken) : kReplacement);
    bytes.remove_prefix(taken);
  }
  return text;
}

}  // namespace ostrevo
