// Serves the embedded page under the program's own URI scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace ostrevo::shell {

inline constexpr std::string_view kScheme = "ostrevo";
// Pages from anywhere else are neither loaded nor allowed to call commands.
inline constexpr std::string_view kAppOrigin = "ostrevo://localhost/";

// Registers the scheme as secure and CORS-enabled, so module scripts with `crossorigin` load.
void register_asset_scheme(WebKitWebContext* context);

// Whether a URI lies within the program's own origin.
bool is_app_uri(std::string_view uri);

}  // namespace ostrevo::shell
