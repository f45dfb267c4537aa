/*
 * Small string and status rules shared by the HTTP layers. Case is folded by ASCII rules only,
 * with no dependence on locale.
 */
#include "http/headers.hpp"

#include <algorithm>
#include <array>

namespace ostrevo::server {
namespace {

// Only 'A' to 'Z' change; bytes 0x80 and above pass through unchanged, so UTF-8 letters never
// fold.
unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // ranges::equal also compares lengths, so "ab" and "AB " differ.
  return std::ranges::equal(a, b,
                            [](unsigned char x, unsigned char y) { return fold(x) == fold(y); });
}

std::string lower_case(std::string_view name) {
  std::string out(name);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return fold(c); });
  return out;
}

bool is_text(std::string_view value) {
  return std::ranges::all_of(value,
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool kept_header(std::string_view name) {
  // The signature check's four, the router's content type, the upload's range, and what the
  // transports read themselves: an HTTP/2 body's declared length, an HTTP/1.1 100-continue.
  static constexpr std::array<std::string_view, 8> kKept = {
      "x-device-id",  "x-timestamp",   "x-nonce",        "x-signature",
      "content-type", "content-range", "content-length", "expect"};
  // The comparison is exact, so the caller must pass the name already in lower case.
  return std::ranges::find(kKept, name) != kKept.end();
}

const std::string* text_header(const Headers& headers, std::string_view name) {
  // Only the first header of that name counts. If its value holds a control byte, the result is
  // nullptr even when a later repeat is text.
  for (const auto& [key, value] : headers)
    if (key == name) return is_text(value) ? &value : nullptr;
  return nullptr;
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.starts_with('/')) {
    // Absolute form ("https://host/p?q"): keep only what follows the authority.
    if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
      const std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  const std::size_t mark = target.find('?');
  path = target.substr(0, mark);
  query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  if (path.empty()) path = "/";
}

bool carries_content_length(unsigned status) {
  // 1xx answers fail the first test; every other status from 200 up carries a length except 204
  // and 304.
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace ostrevo::server
