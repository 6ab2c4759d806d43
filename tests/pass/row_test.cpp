/*
 * Checks that toalpha_render_row copies bytes 0 to 2 of a pixel and writes its lightness, half the
 * sum of the largest and smallest channel, to byte 3. A table of single pixels with literal
 * expected alphas goes through render, while the long-row tests compare against lightness, which
 * recomputes the value separately. The last tests prefill the destination with a marker to show
 * that writing stops at the given width.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "pass/lightness_pass.h"

namespace {

using Pixel = std::array<uint8_t, 4>;

Pixel render(const Pixel& source) {
  // No source channel or alpha in the table is 9, so a byte left unwritten fails its comparison.
  Pixel out{9, 9, 9, 9};
  toalpha_render_row(source.data(), out.data(), 1, 4);
  return out;
}

// The middle channel plays no part and the division drops the half: 200, 100, 50 gives (200 + 50)
// / 2 = 125.
int lightness(int r, int g, int b) {
  return (std::max({r, g, b}) + std::min({r, g, b})) / 2;
}

struct PixelCase {
  Pixel source;
  uint8_t alpha;
};

class RowPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(RowPixels, AlphaIsLightnessAndColourIsKept) {
  const PixelCase& c = GetParam();
  Pixel out = render(c.source);
  EXPECT_EQ(out[0], c.source[0]);
  EXPECT_EQ(out[1], c.source[1]);
  EXPECT_EQ(out[2], c.source[2]);
  EXPECT_EQ(out[3], c.alpha);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowPixels,
    ::testing::Values(PixelCase{{255, 255, 255, 0}, 255},   // transparent white turns opaque
                      PixelCase{{255, 255, 255, 77}, 255},
                      PixelCase{{0, 0, 0, 255}, 0},         // opaque black turns transparent
                      PixelCase{{0, 0, 0, 0}, 0},
                      PixelCase{{255, 0, 0, 255}, 127},     // odd sum loses its half
                      PixelCase{{0, 255, 0, 255}, 127},
                      PixelCase{{0, 0, 255, 255}, 127},
                      PixelCase{{1, 0, 0, 255}, 0},
                      PixelCase{{200, 100, 50, 3}, 125},
                      PixelCase{{128, 128, 128, 0}, 128},
                      PixelCase{{10, 250, 90, 255}, 130},
                      PixelCase{{254, 255, 254, 0}, 254}));

TEST(Row, MatchesLightnessOverEveryColourSample) {
  // Every combination of these levels, packed into one long row so that the
  // vectorised body and its scalar tail both see every case.
  const int levels[] = {0, 1, 2, 63, 64, 127, 128, 129, 191, 200, 253, 254, 255};
  std::vector<uint8_t> source, dest;
  for (int r : levels)
    for (int g : levels)
      for (int b : levels)
        source.insert(source.end(), {uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(r ^ g ^ b)});
  // 13 levels cubed make 2197 pixels, an odd width, so blocks of any even size leave a tail.
  const int width = static_cast<int>(source.size() / 4);
  dest.assign(source.size(), 0xAA);

  toalpha_render_row(source.data(), dest.data(), width, 4);

  for (int i = 0; i < width; i++) {
    const uint8_t* s = &source[i * 4];
    const uint8_t* d = &dest[i * 4];
    ASSERT_EQ(d[0], s[0]) << "pixel " << i;
    ASSERT_EQ(d[1], s[1]) << "pixel " << i;
    ASSERT_EQ(d[2], s[2]) << "pixel " << i;
    ASSERT_EQ(d[3], lightness(s[0], s[1], s[2])) << "pixel " << i;
  }
}

TEST(Row, EveryRedGreenPairAgainstEveryBlueStep) {
  std::vector<uint8_t> source(256 * 4), dest(256 * 4);
  for (int r = 0; r < 256; r++)
    for (int g = 0; g < 256; g++) {
      for (int b = 0; b < 256; b++) {
        source[b * 4 + 0] = uint8_t(r);
        source[b * 4 + 1] = uint8_t(g);
        source[b * 4 + 2] = uint8_t(b);
        // Source alpha must not affect the result; b * 7 wraps modulo 256 (37 gives 259, stored as
        // 3) and takes each byte value once per row.
        source[b * 4 + 3] = uint8_t(b * 7);
      }
      toalpha_render_row(source.data(), dest.data(), 256, 4);
      for (int b = 0; b < 256; b++)
        ASSERT_EQ(dest[b * 4 + 3], lightness(r, g, b)) << r << "," << g << "," << b;
    }
}

TEST(Row, WritesNothingPastTheRowEnd) {
  // Bytes 20 to 23 are a sixth pixel beyond the width of 5.
  std::vector<uint8_t> source(5 * 4, 200), dest(6 * 4, 0xEE);
  toalpha_render_row(source.data(), dest.data(), 5, 4);
  for (int i = 20; i < 24; i++) EXPECT_EQ(dest[i], 0xEE);
  // The last pixel's alpha, (200 + 200) / 2, proves the row was written to its end.
  EXPECT_EQ(dest[19], 200);
}

TEST(Row, ZeroWidthWritesNothing) {
  Pixel source{1, 2, 3, 4}, dest{9, 9, 9, 9};
  toalpha_render_row(source.data(), dest.data(), 0, 4);
  EXPECT_EQ(dest, (Pixel{9, 9, 9, 9}));
}

}  // namespace
