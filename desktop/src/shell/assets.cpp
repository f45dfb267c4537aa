/*
 * Looks up an embedded page file by its exact path and inflates it whole. It also maps a file name
 * to a Content-Type by its suffix.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace ostrevo::shell {

std::optional<std::string> load_asset(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path != path) continue;
    // The buffer is sized to the recorded decompressed length. Brotli writes into it and reports
    // the bytes written back through size, so a result that is shorter or longer than recorded
    // fails the check below.
    std::string out(asset.size, '\0');
    std::size_t size = asset.size;
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                                &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  struct Type {
    std::string_view extension, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".txt", "text/plain"},        {".webp", "image/webp"},
  };
  // The first matching suffix wins, and the match is case-sensitive: "/assets/app.js" gives
  // text/javascript, while "LOGO.PNG" falls through to application/octet-stream.
  for (const Type& type : kTypes) {
    if (path.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

}  // namespace ostrevo::shell
