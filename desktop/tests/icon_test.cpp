/*
 * Inspects the generated default icon pixel by pixel. Every pixel must be opaque and the
 * background one blue, with a white letter whose edges are anti-aliased. The letter must be
 * centred and of a given height and stroke width.
 */
#include "icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrevo {
namespace {

struct Pixel {
  int r, g, b, a;
};

// Pixels are stored row by row, four bytes each in red, green, blue, alpha order. With a side of
// 256, pixel (2, 1) starts at byte (1 * 256 + 2) * 4 = 1032.
Pixel at(int x, int y) {
  const auto pixels = default_icon_rgba();
  const std::size_t i = (static_cast<std::size_t>(y) * kIconSize + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

TEST(DefaultIcon, OpaqueBlueSquareWithCentredWhiteLetter) {
  ASSERT_EQ(default_icon_rgba().size(), 256u * 256u * 4u);
  // The bounding box of the non-blue pixels starts inverted, so the first such pixel sets all four
  // edges.
  int left = kIconSize, right = -1, top = kIconSize, bottom = -1;
  int blended = 0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const Pixel p = at(x, y);
      ASSERT_EQ(p.a, 255) << x << "," << y;
      const bool blue = p.r == 0x34 && p.g == 0x78 && p.b == 0xf6;
      const bool white = p.r == 255 && p.g == 255 && p.b == 255;
      // A pixel that is neither pure blue nor pure white is a blend along the letter's edge.
      if (!blue && !white) ++blended;
      if (!blue) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}}) {
    const Pixel p = at(x, y);
    EXPECT_EQ((std::array{p.r, p.g, p.b}), (std::array{0x34, 0x78, 0xf6}));
  }
  EXPECT_GT(blended, 0) << "edges are anti-aliased";
  ASSERT_GE(right, left);
  // Centred within 3 px and about a third of the side tall.
  EXPECT_LE(std::abs((left + right) - 255), 6);
  EXPECT_LE(std::abs((top + bottom) - 255), 6);
  EXPECT_NEAR(bottom - top + 1, 87, 4);
  // The stroke along the horizontal middle line: about 11 px of (mostly) white.
  int stroke = 0;
  // Counts bright pixels along row 128 from the letter's left edge to the centre. A red channel
  // above 150 marks white or a mostly white blend, since the background's red is 0x34.
  for (int x = left; x < 128; ++x) stroke += at(x, 128).r > 150 ? 1 : 0;
  EXPECT_NEAR(stroke, 11, 2);
  // The centre pixel keeps the background blue.
  EXPECT_EQ(at(128, 128).b, 0xf6) << "the letter is hollow";
}

}  // namespace
}  // namespace ostrevo
