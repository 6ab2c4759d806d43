// The rows of every precision: colour bit for bit, alpha the lightness of the
// perceptual copy, floored for integers, the once-rounded midpoint held to
// 0..1 for floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pass/lightness_pass.h"

namespace {

// Runs one row and returns its output. The length of src must be a multiple of four, since a
// quarter of it is the width, and perceptual must be at least as long as src.
template <typename Sample>
std::vector<Sample> run_row(ToalphaSampleType type, const std::vector<Sample>& src,
                            const std::vector<Sample>& perceptual) {
  std::vector<Sample> dest(src.size());
  // The vector starts out as zeros and many cases expect alpha 0, so without this fill a row that
  // skipped such a sample would pass.
  std::memset(dest.data(), 0xA5, dest.size() * sizeof(Sample));
  toalpha_row(type, src.data(), perceptual.data(), dest.data(), src.size() / 4);
  return dest;
}

// Lets samples be compared by their bytes, because == calls a NaN unequal to itself and -0.0 equal
// to 0.0. The upper bytes stay zero for narrow samples.
template <typename Sample>
uint64_t bits(Sample v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof v);
  return b;
}

// One pixel per case, the expected alpha given as a sample.
template <typename Sample>
struct AlphaCase {
  Sample r, g, b, alpha;
};

// Lays the cases out as one row that serves as both source and perceptual copy. The expected alpha
// must match bit for bit, so an expected 0 in floating point means positive zero.
template <typename Sample>
void expect_alphas(ToalphaSampleType type, const std::vector<AlphaCase<Sample>>& cases) {
  std::vector<Sample> src;
  for (const auto& c : cases) src.insert(src.end(), {c.r, c.g, c.b, Sample(0)});
  std::vector<Sample> dest = run_row(type, src, src);
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(bits(dest[i * 4 + 3]), bits(cases[i].alpha)) << "case " << i;
    for (int c = 0; c < 3; c++) EXPECT_EQ(bits(dest[i * 4 + c]), bits(src[i * 4 + c])) << "case " << i;
  }
}

// Alpha is (max + min) / 2 rounded down: 200, 100, 50 gives 250 / 2 = 125, and 254, 255, 254 gives
// 509 / 2 = 254. The maximum sits in each channel in turn, to catch a comparison that leaves one
// out.
TEST(PrecisionAlpha, IntegerLightnessIsFlooredAndNeverOverflows) {
  expect_alphas<uint8_t>(TOALPHA_U8, {{255, 0, 0, 127}, {0, 255, 0, 127}, {0, 0, 255, 127}, {1, 0, 0, 0},
                                      {200, 100, 50, 125}, {255, 255, 255, 255}, {254, 255, 254, 254},
                                      {0, 0, 0, 0}, {10, 250, 90, 130}});
  expect_alphas<uint16_t>(TOALPHA_U16, {{65535, 0, 0, 32767}, {0, 65535, 0, 32767}, {0, 0, 65535, 32767},
                                        {1, 0, 0, 0}, {51400, 25700, 12850, 32125},
                                        {65535, 65535, 65535, 65535}, {65534, 65535, 65534, 65534},
                                        {0, 0, 0, 0}, {257, 64250, 23130, 32253}});
  // Here the sum can need 33 bits: top + 7 is 4294967302, half of it 2147483651. A sum wrapped to
  // 32 bits would give 3 instead.
  const uint32_t top = UINT32_MAX;
  expect_alphas<uint32_t>(TOALPHA_U32, {{top, 0, 0, 2147483647u}, {0, top, 0, 2147483647u},
                                        {0, 0, top, 2147483647u}, {1, 0, 0, 0}, {top, top, top, top},
                                        {top - 1, top, top - 1, top - 1}, {top, top - 2, 7, 2147483651u},
                                        {0, 0, 0, 0}});
}

uint16_t half(float v) {
  // Exact for the values used here: a float with at most 11 significant bits.
  uint32_t f;
  std::memcpy(&f, &v, 4);
  // Zero has exponent field 0, which the change of bias below would turn into -112, so just its
  // sign is carried over.
  if (v == 0) return uint16_t((f >> 16) & 0x8000);
  // Moves the exponent from float's bias of 127 to half's 15. The result must lie in 1..30, the
  // normal halves: 0.5 gives 126 - 127 + 15 = 14, which encodes as 0x3800.
  int exponent = int((f >> 23) & 0xff) - 127 + 15;
  return uint16_t(((f >> 16) & 0x8000) | (exponent << 10) | ((f >> 13) & 0x3ff));
}

TEST(PrecisionAlpha, FloatLightnessIsTheMidpointRoundedOnceAndHeldToZeroToOne) {
  expect_alphas<float>(TOALPHA_FLOAT, {{1, 0, 0, 0.5f}, {0, 1, 0, 0.5f}, {0, 0, 1, 0.5f}, {1, 1, 1, 1},
                                       {0.75f, 0.5f, 0.25f, 0.5f}, {-0.5f, 0.25f, 1.5f, 0.5f},
                                       // the smallest subnormal halves to a tie, which goes to zero
                                       {FLT_TRUE_MIN, 0, 0, 0}, {3 * FLT_TRUE_MIN, 0, 0, 2 * FLT_TRUE_MIN},
                                       // out of range: held to 0..1, a negative zero made positive
                                       {FLT_MAX, FLT_MAX, FLT_MAX, 1}, {FLT_MAX, 0, 0, 1}, {4, 0, 0, 1},
                                       {2.5f, 1, -0.25f, 1}, {-1, -2, -3, 0}, {-0.0f, -0.0f, -0.0f, 0},
                                       {INFINITY, 0, 0, 1}, {-INFINITY, 0.5f, 1, 0},
                                       // a NaN sample is passed over; a lightness that is no number is 0
                                       {NAN, 1, 0, 0.5f}, {NAN, NAN, 0.5f, 0.5f}, {NAN, NAN, NAN, 0},
                                       {INFINITY, -INFINITY, 0.5f, 0}});
  expect_alphas<double>(TOALPHA_DOUBLE, {{1, 0, 0, 0.5}, {0, 0, 1, 0.5}, {0.75, 0.5, 0.25, 0.5},
                                         {1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3},
                                         {DBL_MAX, DBL_MAX, 0.5, 1}, {DBL_MAX, DBL_MAX, DBL_MAX, 1}, {4, 0, 0, 1},
                                         {2.5, 1, -0.25, 1}, {-1, -2, -3, 0}, {-0.0, -0.0, -0.0, 0},
                                         {INFINITY, 0, 0, 1}, {-INFINITY, 0.5, 1, 0},
                                         {NAN, 1, 0, 0.5}, {NAN, NAN, NAN, 0}, {INFINITY, -INFINITY, 0.5, 0}});
  const uint16_t inf = 0x7c00, minus_inf = 0xfc00, nan = 0x7e00;
  expect_alphas<uint16_t>(TOALPHA_HALF, {{half(1), 0, 0, half(0.5f)}, {0, half(1), 0, half(0.5f)},
                                         {0, 0, half(1), half(0.5f)}, {half(0.75f), half(0.5f), half(0.25f), half(0.5f)},
                                         {0x0001, 0, 0, 0}, {0x0003, 0, 0, 0x0002},
                                         {half(65504), half(65504), half(65504), half(1)},
                                         {half(65504), 0, 0, half(1)}, {half(4), 0, 0, half(1)},
                                         {half(2.5f), half(1), half(-0.25f), half(1)},
                                         {half(-1), half(-2), half(-3), 0}, {0x8000, 0x8000, 0x8000, 0},
                                         {inf, 0, 0, half(1)}, {minus_inf, half(0.5f), half(1), 0},
                                         {nan, half(1), 0, half(0.5f)}, {nan, nan, nan, 0},
                                         {inf, minus_inf, half(0.5f), 0}});
}

// An independent reference for halving a positive finite half exactly.
uint16_t halved(uint16_t h) {
  // The exponent is not masked, so the sign bit of h must be clear.
  int exponent = h >> 10, mantissa = h & 0x3ff;
  // From exponent field 2 up the result is still a normal half, so lowering the field by one
  // halves it exactly: 0x3c00 (1.0) becomes 0x3800 (0.5).
  if (exponent >= 2) return uint16_t(h - 0x400);
  int steps = exponent == 1 ? 1024 + mantissa : mantissa;  // the value in units of 2^-24
  int q = steps / 2;
  // 1027 steps leave q = 513 and a remainder, so q goes up to 514, while 1025 steps stay at 512.
  // 2047 steps round up to 1024, which is 0x0400, the smallest normal half, so the carry needs no
  // extra step.
  if (steps % 2 && q % 2) q++;  // ties to even
  return uint16_t(q);
}

// Positive halves sort in the same order as their bit patterns, so an integer comparison with
// 0x3c00, the pattern of 1.0, is enough. A set sign bit gives positive zero, for -0.0 as well.
uint16_t held_to_one(uint16_t h) {
  if (h & 0x8000) return 0;
  return h > 0x3c00 ? uint16_t(0x3c00) : h;
}

TEST(PrecisionAlpha, EveryHalfValue) {
  // (h, h, h) gives h back and (h, 0, 0) gives h / 2, held to 0..1, for
  // every finite half.
  std::vector<uint16_t> grey, red;
  for (uint32_t h = 0; h < 0x10000; h++) {
    if ((h & 0x7c00) == 0x7c00) continue;
    grey.insert(grey.end(), {uint16_t(h), uint16_t(h), uint16_t(h), 0});
    // halved takes patterns without a sign. For a negative h the midpoint of (h, 0, 0) would be
    // negative and alpha simply held to 0.
    if (h < 0x8000) red.insert(red.end(), {uint16_t(h), 0, 0, 0});
  }
  std::vector<uint16_t> grey_out = run_row(TOALPHA_HALF, grey, grey);
  for (size_t i = 0; i < grey.size(); i += 4)
    ASSERT_EQ(grey_out[i + 3], held_to_one(grey[i])) << std::hex << grey[i];
  std::vector<uint16_t> red_out = run_row(TOALPHA_HALF, red, red);
  for (size_t i = 0; i < red.size(); i += 4)
    ASSERT_EQ(red_out[i + 3], held_to_one(halved(red[i]))) << std::hex << red[i];
}

TEST(PrecisionAlpha, EveryFloatExponentHalvesExactly) {
  // (f, 0, 0) gives exactly f / 2 and (f, f, f) gives f, held to one, over
  // every binade.
  std::mt19937 random(7);
  std::vector<float> red, grey;
  // These are the exponents of the normal floats. At -126 the half is subnormal, and red[i] / 2
  // below rounds it in the same type.
  for (int e = -126; e <= 127; e++)
    for (int k = 0; k < 16; k++) {
      // A 23-bit fraction added to 1 fills the float mantissa without rounding, so f is an exact
      // value from 2^e up to, but not including, 2^(e + 1).
      float f = std::ldexp(1.0f + float(random() & 0x7fffff) / 0x800000, e);
      red.insert(red.end(), {f, 0, 0, 0});
      grey.insert(grey.end(), {f, f, f, 0});
    }
  std::vector<float> red_out = run_row(TOALPHA_FLOAT, red, red);
  std::vector<float> grey_out = run_row(TOALPHA_FLOAT, grey, grey);
  for (size_t i = 0; i < red.size(); i += 4) {
    ASSERT_EQ(red_out[i + 3], std::min(red[i] / 2, 1.0f)) << red[i];
    ASSERT_EQ(grey_out[i + 3], std::min(grey[i], 1.0f)) << grey[i];
  }
}

// Random pixels and a different perceptual copy: colour comes bit for bit
// from the source, whatever its bits, and alpha only from the copy.
template <typename Sample>
void check_colour_and_source_of_alpha(ToalphaSampleType type, Sample (*alpha_of)(const Sample*)) {
  std::mt19937_64 random(42);
  const size_t width = 67;  // not a multiple of any vector width
  std::vector<Sample> src(width * 4), perceptual(width * 4);
  // Both buffers get independent bits, so an alpha computed from src, or a colour taken from the
  // copy, shows up as a mismatch.
  for (auto* buffer : {&src, &perceptual})
    for (auto& s : *buffer) {
      uint64_t b = random();
      std::memcpy(&s, &b, sizeof s);
    }
  std::vector<Sample> dest = run_row(type, src, perceptual);
  for (size_t i = 0; i < width; i++) {
    for (int c = 0; c < 3; c++) ASSERT_EQ(bits(dest[i * 4 + c]), bits(src[i * 4 + c])) << "pixel " << i;
    if (alpha_of) {
      ASSERT_EQ(bits(dest[i * 4 + 3]), bits(alpha_of(&perceptual[i * 4]))) << "pixel " << i;
    }
  }
}

template <typename Sample>
Sample integer_lightness(const Sample* p) {
  // 64 bits hold the sum of two 32-bit samples without wrapping, and the midpoint of two samples
  // fits Sample again.
  uint64_t hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
  return Sample((hi + lo) / 2);
}

TEST(PrecisionColour, KeptBitForBitWhileAlphaComesFromThePerceptualCopy) {
  check_colour_and_source_of_alpha<uint8_t>(TOALPHA_U8, integer_lightness<uint8_t>);
  check_colour_and_source_of_alpha<uint16_t>(TOALPHA_U16, integer_lightness<uint16_t>);
  check_colour_and_source_of_alpha<uint32_t>(TOALPHA_U32, integer_lightness<uint32_t>);
  // Random bits in floating point include NaNs, infinities and subnormals;
  // their alpha is covered by the tables above.
  check_colour_and_source_of_alpha<uint16_t>(TOALPHA_HALF, nullptr);
  check_colour_and_source_of_alpha<float>(TOALPHA_FLOAT, nullptr);
  check_colour_and_source_of_alpha<double>(TOALPHA_DOUBLE, nullptr);
}

TEST(PrecisionColour, SignallingNaNAndSignedZeroSurvive) {
  // The first pattern is a NaN with its quiet bit clear. Arithmetic would normally set that bit,
  // so the row has to copy colour rather than compute it.
  const uint32_t signalling = 0x7f800001u, negative_zero = 0x80000000u, payload = 0xffc12345u;
  float s[3];
  std::memcpy(&s[0], &signalling, 4);
  std::memcpy(&s[1], &negative_zero, 4);
  std::memcpy(&s[2], &payload, 4);
  std::vector<float> src = {s[0], s[1], s[2], 1};
  std::vector<float> dest = run_row(TOALPHA_FLOAT, src, src);
  EXPECT_EQ(bits(dest[0]), signalling);
  EXPECT_EQ(bits(dest[1]), negative_zero);
  EXPECT_EQ(bits(dest[2]), payload);
}

TEST(PrecisionRow, WritesOnlyItsOwnPixels) {
  for (ToalphaSampleType type : {TOALPHA_U8, TOALPHA_U16, TOALPHA_U32, TOALPHA_HALF, TOALPHA_FLOAT, TOALPHA_DOUBLE}) {
    const size_t size = toalpha_sample_size(type), width = 5;
    // The one pixel of dest beyond the row is a guard that must keep its 0xEE.
    std::vector<uint8_t> src(width * 4 * size, 0x3c), dest((width + 1) * 4 * size, 0xEE);
    toalpha_row(type, src.data(), src.data(), dest.data(), width);
    for (size_t i = width * 4 * size; i < dest.size(); i++) ASSERT_EQ(dest[i], 0xEE) << "type " << type;
    // Width 0 with the guard pixel as destination: a loop that handled one pixel before checking
    // the width would overwrite it.
    toalpha_row(type, src.data(), src.data(), dest.data() + 4 * size * width, 0);
    for (size_t i = width * 4 * size; i < dest.size(); i++) ASSERT_EQ(dest[i], 0xEE) << "type " << type;
  }
}

}  // namespace
