// The default window icon, drawn at build time and compiled in as raw pixels.
#pragma once

#include <cstdint>
#include <span>

namespace ostrevo {

inline constexpr int kIconSize = 256;

// 256 x 256 RGBA, row by row from the top left.
std::span<const std::uint8_t> default_icon_rgba();

}  // namespace ostrevo
