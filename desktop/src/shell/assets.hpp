// The page's files, compiled in Brotli-compressed and keyed by absolute path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrevo::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/..."
  std::span<const unsigned char> compressed;
  std::size_t size;  // decompressed
};

// Generated at build time from the page build.
std::span<const EmbeddedAsset> embedded_assets();

// The decompressed file at `path`; nullopt when there is none (or it does not decompress).
std::optional<std::string> load_asset(std::string_view path);

// The Content-Type for a file name by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace ostrevo::shell
