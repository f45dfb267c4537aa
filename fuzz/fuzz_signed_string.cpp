// Builds signed strings from arbitrary parts and checks that the five lines come back apart
// exactly, whatever bytes the method, path and nonce hold (as long as they hold no line feed).
#include "api/auth.hpp"
#include "ostrevo/core/crypto.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t timestamp = 0;
  std::memcpy(&timestamp, data, sizeof timestamp);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 8, size - 8);

  // Parts are separated by 0xFF; a line feed inside a part is replaced, as headers carry none.
  std::vector<std::string> parts(4);
  std::size_t index = 0;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) == 0xFF && index < 3) {
      ++index;
    } else {
      parts[index].push_back(c == '\n' ? ' ' : c);
    }
  }
  const auto& [method, path, nonce, body] = std::tie(parts[0], parts[1], parts[2], parts[3]);
  const std::string digest = ostrevo::core::sha256_hex(body);
  const std::string text = ostrevo::api::signed_string(method, path, timestamp, nonce, digest);

  std::vector<std::string_view> lines;
  std::string_view remaining = text;
  for (auto end = remaining.find('\n'); end != std::string_view::npos; end = remaining.find('\n')) {
    lines.push_back(remaining.substr(0, end));
    remaining.remove_prefix(end + 1);
  }
  lines.push_back(remaining);
  if (lines.size() != 5) std::abort();
  if (lines[0] != method || lines[1] != (path.empty() ? "/" : path) ||
      lines[2] != std::to_string(timestamp) || lines[3] != nonce || lines[4] != digest ||
      digest.size() != 64) {
    std::abort();
  }
  return 0;
}
