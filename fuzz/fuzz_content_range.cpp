// The content-range grammar on arbitrary bytes: it must never crash, and whatever it accepts
// must be written back to an equal range.
#include "api/upload.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto range = ostrevo::api::parse_content_range(value);
  if (!range) return 0;
  if (!value.starts_with("bytes ")) std::abort();
  const auto canonical = "bytes " + std::to_string(range->start) + "-" +
                         std::to_string(range->end) + "/" + std::to_string(range->total);
  if (ostrevo::api::parse_content_range(canonical) != range) std::abort();
  return 0;
}
