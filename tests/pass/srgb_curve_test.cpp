// The exact sRGB curve on linear samples: every 8-bit, 16-bit and half code
// is encoded as the curve computed in long double and rounded once to the
// type would have it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pass/lightness_pass.h"
#include "pass/srgb_curve.h"
#include "tests/half_reference.h"

namespace {

long double srgb(long double linear) {
  const long double a = std::fabs(linear);
  const long double e = a <= 0.04045L / 12.92L ? 12.92L * a : 1.055L * std::pow(a, 1 / 2.4L) - 0.055L;
  return linear < 0 ? -e : e;
}

template <typename Sample>
uint32_t expected_code(uint32_t code, long double top) {
  return uint32_t(std::nearbyint(std::fmin(std::fmax(srgb(code / top), 0.0L), 1.0L) * top));
}

// Every code as a grey pixel, and the row's alpha left alone.
template <typename Sample>
void check_every_code(ToalphaSampleType type, uint32_t codes, long double top) {
  std::vector<Sample> src(size_t(codes) * 4), dest(src.size(), Sample(0x5a));
  for (uint32_t c = 0; c < codes; c++)
    for (int k = 0; k < 4; k++) src[c * 4 + k] = Sample(c);
  toalpha_srgb_encode_row(type, src.data(), dest.data(), codes);
  for (uint32_t c = 0; c < codes; c++) {
    const uint32_t want = expected_code<Sample>(c, top);
    for (int k = 0; k < 3; k++) ASSERT_EQ(dest[c * 4 + k], want) << "code " << c;
    ASSERT_EQ(dest[c * 4 + 3], Sample(0x5a)) << "code " << c;
  }
}

TEST(SrgbCurve, EveryEightAndSixteenBitCodeIsRoundedOnceFromTheExactCurve) {
  check_every_code<uint8_t>(TOALPHA_U8, 256, 255);
  check_every_code<uint16_t>(TOALPHA_U16, 65536, 65535);
}

TEST(SrgbCurve, LinearSixteenBitGreysGetTheirPerceptualCodeAsAlpha) {
  // The pass's alpha of a grey is its perceptual code; 259 is a code whose
  // exact value, 3288.49, a coarser curve rounds up.
  std::vector<uint16_t> src(65536 * 4), perceptual(src.size()), dest(src.size());
  for (uint32_t c = 0; c < 65536; c++)
    for (int k = 0; k < 4; k++) src[c * 4 + k] = uint16_t(c);
  toalpha_srgb_encode_row(TOALPHA_U16, src.data(), perceptual.data(), 65536);
  toalpha_row(TOALPHA_U16, src.data(), perceptual.data(), dest.data(), 65536);
  for (uint32_t c = 0; c < 65536; c++) {
    ASSERT_EQ(dest[c * 4 + 3], expected_code<uint16_t>(c, 65535)) << "code " << c;
    ASSERT_EQ(dest[c * 4], c);
  }
  EXPECT_EQ(dest[259 * 4 + 3], 3288);
}

TEST(SrgbCurve, EveryHalfValueIsRoundedOnceFromTheExactCurve) {
  // The exact curve rounded once to binary16 is the reference.
  std::vector<uint16_t> src(65536 * 4), dest(src.size());
  for (uint32_t h = 0; h < 65536; h++)
    for (int k = 0; k < 4; k++) src[h * 4 + k] = uint16_t(h);
  toalpha_srgb_encode_row(TOALPHA_HALF, src.data(), dest.data(), 65536);
  for (uint32_t h = 0; h < 65536; h++) {
    const long double v = half_value(uint16_t(h));
    const uint16_t got = dest[h * 4];
    if (std::isnan(v)) {
      ASSERT_TRUE(std::isnan(half_value(got))) << std::hex << h;
      continue;
    }
    ASSERT_EQ(got, half_bits(srgb(v))) << std::hex << h << " = " << double(v);
  }
}

TEST(SrgbCurve, ThirtyTwoBitCodesAreRoundedOnceFromTheExactCurveEvenNearATie) {
  // Random codes, and codes whose exact encoding lies within 1e-6 of a half,
  // where double's pow alone can round the wrong way.
  std::vector<uint32_t> codes = {0,          1,          4294967295u, 2240466538u, 4158152430u, 1577517926u,
                                 1784980025u, 280644013u, 4077481732u, 3273147422u};
  std::mt19937 random(5);
  for (int i = 0; i < 1000000; i++) codes.push_back(random());
  std::vector<uint32_t> src, dest(codes.size() * 4);
  for (uint32_t c : codes) src.insert(src.end(), {c, c, c, 0});
  toalpha_srgb_encode_row(TOALPHA_U32, src.data(), dest.data(), codes.size());
  for (size_t i = 0; i < codes.size(); i++)
    ASSERT_EQ(dest[i * 4], expected_code<uint32_t>(codes[i], 4294967295.0L)) << "code " << codes[i];
}

TEST(SrgbCurve, WiderTypesFollowTheCurveOutsideZeroToOne) {
  const float f[4] = {-0.25f, 4.0f, INFINITY, 0.5f};
  float fd[4] = {};
  toalpha_srgb_encode_row(TOALPHA_FLOAT, f, fd, 1);
  EXPECT_EQ(fd[0], float(-srgb(0.25L)));
  EXPECT_EQ(fd[1], float(srgb(4.0L)));
  EXPECT_EQ(fd[2], INFINITY);
  const double d[4] = {-0.25, 4.0, -INFINITY, 0.5};
  double dd[4] = {};
  toalpha_srgb_encode_row(TOALPHA_DOUBLE, d, dd, 1);
  EXPECT_NEAR(dd[0], double(-srgb(0.25L)), 1e-15);
  EXPECT_NEAR(dd[1], double(srgb(4.0L)), 1e-15);
  EXPECT_EQ(dd[2], -INFINITY);
  const uint32_t u[4] = {0, 1, 4294967295u, 7};
  uint32_t ud[4] = {};
  toalpha_srgb_encode_row(TOALPHA_U32, u, ud, 1);
  EXPECT_EQ(ud[0], 0u);
  EXPECT_EQ(ud[1], 13u);  // 12.92 steps, the dark straight part
  EXPECT_EQ(ud[2], 4294967295u);
}

}  // namespace
