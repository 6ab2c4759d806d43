/*
 * Checks toalpha_render_region on plain memory, with no GIMP running. Each test fills two byte
 * vectors, wraps them as pixel regions with region_over and compares the destination afterwards.
 * The vectors start with different fill bytes, so a stray write shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plugin/gimp2/region.h"

namespace {

// The region only borrows the buffer, which must outlive it. Fields not set here stay zero.
GimpPixelRgn region_over(std::vector<guchar>& buffer, gint bpp, gint rowstride, gint w, gint h) {
  GimpPixelRgn region{};
  region.data = buffer.data();
  region.bpp = bpp;
  region.rowstride = rowstride;
  region.w = w;
  region.h = h;
  return region;
}

TEST(Region, EachRowFollowsItsOwnStrideAndPaddingIsUntouched) {
  const gint w = 3, h = 4;
  const gint src_stride = w * 4 + 8;   // a wider source tile
  const gint dest_stride = w * 4 + 3;  // a destination stride not a multiple of 4
  std::vector<guchar> src(src_stride * h, 0x11), dest(dest_stride * h, 0xEE);
  for (gint y = 0; y < h; y++)
    for (gint x = 0; x < w; x++) {
      guchar* p = &src[y * src_stride + x * 4];
      // At x = 2, y = 3 the pixel is 140, 195, 21, so the expected alpha is (195 + 21) / 2 = 108;
      // the source's own alpha of 0 must not come through.
      p[0] = guchar(40 * y + 10 * x);
      p[1] = guchar(255 - 30 * x);
      p[2] = guchar(7 * y);
      p[3] = 0;
    }

  toalpha_render_region(region_over(src, 4, src_stride, w, h), region_over(dest, 4, dest_stride, w, h));

  for (gint y = 0; y < h; y++) {
    for (gint x = 0; x < w; x++) {
      const guchar* s = &src[y * src_stride + x * 4];
      const guchar* d = &dest[y * dest_stride + x * 4];
      int hi = std::max({s[0], s[1], s[2]}), lo = std::min({s[0], s[1], s[2]});
      EXPECT_EQ(d[0], s[0]);
      EXPECT_EQ(d[1], s[1]);
      EXPECT_EQ(d[2], s[2]);
      EXPECT_EQ(d[3], (hi + lo) / 2) << x << "," << y;
    }
    for (gint i = w * 4; i < dest_stride; i++) EXPECT_EQ(dest[y * dest_stride + i], 0xEE) << "row " << y;
  }
}

TEST(Region, ChunkWithoutRowsTouchesNothingAndChecksNoPixelSize) {
  // With no rows there is no pixel-size check, so even 3-byte pixels pass.
  std::vector<guchar> src(16, 0x55), dest(16, 0xEE);
  toalpha_render_region(region_over(src, 3, 12, 4, 0), region_over(dest, 3, 12, 4, 0));
  EXPECT_EQ(dest, std::vector<guchar>(16, 0xEE));
}

}  // namespace
