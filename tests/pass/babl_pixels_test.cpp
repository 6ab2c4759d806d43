// The pass on babl formats: which formats it takes,
// and that a linear image gets the alpha of its perceptual values.
//
// Tolerances, for a linear image against the exact lightness A of the sRGB
// encoding of its stored values (computed here in double):
//   integer types: at most one step from floor(A): each perceptual copy is
//                  rounded to the type, which moves the sum by up to one step;
//   half, float:   one unit in the last place of the largest perceptual value;
//   double:        a few units in the last place (pow itself is not exact).
// Every type gets the sRGB curve computed in double (the codes of u8, u16 and
// half one by one in srgb_curve_test.cpp); a space with a curve of its own
// goes through babl.
#include <gtest/gtest.h>

#include <babl/babl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pass/babl_pixels.h"

namespace {

class Babl : public ::testing::Environment {
 public:
  void SetUp() override { babl_init(); }
};
const auto* const kBabl = ::testing::AddGlobalTestEnvironment(new Babl);

struct FormatCase {
  const char* encoding;
  const char* space;  // nullptr: babl's sRGB
  bool accepted;
  ToalphaSampleType type;
  ToalphaPerceptual perceptual;
};

TEST(Format, TakesRgbaOfEveryTypeAndPicksHowAlphaSeesTheColour) {
  const FormatCase cases[] = {
      {"R'G'B'A u8", nullptr, true, TOALPHA_U8, TOALPHA_AS_STORED},
      {"R'G'B'A u16", nullptr, true, TOALPHA_U16, TOALPHA_AS_STORED},
      {"R'G'B'A u32", nullptr, true, TOALPHA_U32, TOALPHA_AS_STORED},
      {"R'G'B'A half", nullptr, true, TOALPHA_HALF, TOALPHA_AS_STORED},
      {"R'G'B'A float", nullptr, true, TOALPHA_FLOAT, TOALPHA_AS_STORED},
      {"R'G'B'A double", nullptr, true, TOALPHA_DOUBLE, TOALPHA_AS_STORED},
      {"RGBA u8", nullptr, true, TOALPHA_U8, TOALPHA_SRGB_CURVE},
      {"RGBA u16", nullptr, true, TOALPHA_U16, TOALPHA_SRGB_CURVE},
      {"RGBA half", nullptr, true, TOALPHA_HALF, TOALPHA_SRGB_CURVE},
      {"RGBA u32", nullptr, true, TOALPHA_U32, TOALPHA_SRGB_CURVE},
      {"RGBA float", nullptr, true, TOALPHA_FLOAT, TOALPHA_SRGB_CURVE},
      {"RGBA double", nullptr, true, TOALPHA_DOUBLE, TOALPHA_SRGB_CURVE},
      // pixels with either tone curve are taken as stored, in any space
      {"R~G~B~A float", nullptr, true, TOALPHA_FLOAT, TOALPHA_AS_STORED},
      {"R~G~B~A float", "Adobish", true, TOALPHA_FLOAT, TOALPHA_AS_STORED},
      {"R'G'B'A u16", "Adobish", true, TOALPHA_U16, TOALPHA_AS_STORED},
      {"R'G'B'A u16", "ACEScg", true, TOALPHA_U16, TOALPHA_AS_STORED},
      // linear pixels in a space with its own curve go to that curve through
      // babl; in a linear space they get the sRGB curve
      {"RGBA float", "Adobish", true, TOALPHA_FLOAT, TOALPHA_BY_BABL},
      {"RGBA float", "ACEScg", true, TOALPHA_FLOAT, TOALPHA_SRGB_CURVE},
      {"RGBA u16", "ACEScg", true, TOALPHA_U16, TOALPHA_SRGB_CURVE},
      {"RGBA u16", "Adobish", true, TOALPHA_U16, TOALPHA_BY_BABL},
      {"R'G'B' u8", nullptr, false, TOALPHA_U8, TOALPHA_AS_STORED},
      {"Y'A u8", nullptr, false, TOALPHA_U8, TOALPHA_AS_STORED},
      {"RaGaBaA float", nullptr, false, TOALPHA_U8, TOALPHA_AS_STORED},
      {"cairo-ARGB32", nullptr, false, TOALPHA_U8, TOALPHA_AS_STORED},
  };
  for (const FormatCase& c : cases) {
    const ::Babl* native = c.space ? babl_format_with_space(c.encoding, babl_space(c.space)) : babl_format(c.encoding);
    ToalphaFormat format{};
    const std::string name = std::string(c.encoding) + (c.space ? std::string(" in ") + c.space : "");
    ASSERT_EQ(toalpha_format_prepare(&format, native) != 0, c.accepted) << name;
    if (!c.accepted) continue;
    EXPECT_EQ(format.type, c.type) << name;
    EXPECT_EQ(format.perceptual, c.perceptual) << name;
    EXPECT_EQ(format.pixel_size, 4 * toalpha_sample_size(c.type)) << name;
    EXPECT_EQ(format.to_perceptual != nullptr, c.perceptual == TOALPHA_BY_BABL) << name;
  }
}

double srgb_encode(double v) {
  double a = std::fabs(v);
  double e = a <= 0.04045 / 12.92 ? 12.92 * a : 1.055 * std::pow(a, 1 / 2.4) - 0.055;
  return v < 0 ? -e : e;
}

// Linear values from 0 to 1: both ends, the dark straight part of the curve
// and its knee, then random ones.
std::vector<double> linear_levels() {
  std::vector<double> levels = {0, 1, 0.5, 1e-6, 0.001, 0.0031308, 0.0032, 0.01, 0.18, 0.999};
  std::mt19937_64 random(3);
  for (int i = 0; i < 600; i++) levels.push_back(std::ldexp(double(random() % 1000000) / 1e6, -int(random() % 12)));
  return levels;
}

template <typename Sample>
Sample from_unit(double v, double top) {
  return top > 0 ? Sample(std::nearbyint(v * top)) : Sample(v);
}

uint16_t float_to_half(float v) {  // for values in 0..1, rounding to nearest
  if (v < 0x1p-14f) return uint16_t(std::nearbyint(v * 0x1p24f));
  int e;
  float m = std::frexp(v, &e);
  uint32_t q = uint32_t(std::nearbyint(std::ldexp(m, 11)));
  if (q == 2048) q = 1024, e++;
  return uint16_t(((e + 14) << 10) | (q & 0x3ff));
}

double half_to_double(uint16_t h) {
  int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  return e ? std::ldexp(double(m | 0x400), e - 25) : std::ldexp(double(m), -24);
}

// Runs one linear row of the given type through the plug-in's pixel code.
// Pixel i has the colour (levels[i], levels[i+1], levels[i+2]) cycled.
template <typename Sample>
void check_linear(const char* encoding, Sample (*make)(double), double (*value)(Sample), double top,
                  double (*tolerance)(double alpha, double exact, double hi)) {
  SCOPED_TRACE(encoding);
  ToalphaFormat format{};
  ASSERT_TRUE(toalpha_format_prepare(&format, babl_format(encoding)));
  const std::vector<double> levels = linear_levels();
  const size_t width = levels.size();
  std::vector<Sample> src(width * 4), dest(width * 4), scratch(width * 4);
  for (size_t i = 0; i < width; i++) {
    for (int c = 0; c < 3; c++) src[i * 4 + c] = make(levels[(i + c * 7) % width]);
    src[i * 4 + 3] = make(0.25);
  }
  toalpha_render_pixels(&format, src.data(), dest.data(), scratch.data(), width);

  double worst = 0;
  for (size_t i = 0; i < width; i++) {
    double e[3];
    for (int c = 0; c < 3; c++) {
      ASSERT_EQ(std::memcmp(&dest[i * 4 + c], &src[i * 4 + c], sizeof(Sample)), 0) << "pixel " << i;
      e[c] = srgb_encode(value(src[i * 4 + c]) / (top > 0 ? top : 1));
    }
    const double hi = std::max({e[0], e[1], e[2]}), lo = std::min({e[0], e[1], e[2]});
    const double exact = (hi + lo) / 2 * (top > 0 ? top : 1);
    const double alpha = value(dest[i * 4 + 3]);
    const double off = tolerance(alpha, exact, hi);
    worst = std::max(worst, off);
    ASSERT_LE(off, 1.0) << "pixel " << i << ": alpha " << alpha << ", exact lightness " << exact;
  }
  ::testing::Test::RecordProperty(std::string("worst_") + encoding, std::to_string(worst));
}

// Each tolerance is scaled so that 1 is its limit.
double integer_steps(double alpha, double exact, double) { return std::fabs(alpha - std::floor(exact)); }
double half_units(double alpha, double exact, double hi) {
  return std::fabs(alpha - exact) / (0x1p-10 * std::max(hi, 0x1p-14));
}
double float_units(double alpha, double exact, double hi) {
  return std::fabs(alpha - exact) / (0x1p-23 * std::max(hi, 0x1p-126));
}
double double_units(double alpha, double exact, double hi) {
  return std::fabs(alpha - exact) / (4 * 0x1p-52 * std::max(hi, 0x1p-1000));
}

TEST(LinearImage, AlphaIsTheLightnessOfThePerceptualValuesToThePrecisionOfTheType) {
  check_linear<uint8_t>("RGBA u8", [](double v) { return from_unit<uint8_t>(v, 255); },
                        [](uint8_t s) { return double(s); }, 255, integer_steps);
  check_linear<uint16_t>("RGBA u16", [](double v) { return from_unit<uint16_t>(v, 65535); },
                         [](uint16_t s) { return double(s); }, 65535, integer_steps);
  check_linear<uint32_t>("RGBA u32", [](double v) { return from_unit<uint32_t>(v, 4294967295.0); },
                         [](uint32_t s) { return double(s); }, 4294967295.0, integer_steps);
  check_linear<uint16_t>("RGBA half", [](double v) { return float_to_half(float(v)); }, half_to_double, 0,
                         half_units);
  check_linear<float>("RGBA float", [](double v) { return float(v); }, [](float s) { return double(s); }, 0,
                      float_units);
  check_linear<double>("RGBA double", [](double v) { return v; }, [](double s) { return s; }, 0, double_units);
}

TEST(LinearImage, SameColoursGiveTheSameAlphaWhateverTheCurve) {
  // Perceptual values stored as they are, and the same colours stored
  // linear: alpha agrees to the type's last place.
  ToalphaFormat perceptual{}, linear{};
  ASSERT_TRUE(toalpha_format_prepare(&perceptual, babl_format("R'G'B'A double")));
  ASSERT_TRUE(toalpha_format_prepare(&linear, babl_format("RGBA double")));
  const std::vector<double> levels = linear_levels();
  const size_t width = levels.size();
  std::vector<double> p(width * 4), l(width * 4), p_out(width * 4), l_out(width * 4), scratch(width * 4);
  for (size_t i = 0; i < width; i++)
    for (int c = 0; c < 4; c++) {
      const double v = levels[(i + c * 5) % width];  // a perceptual value
      p[i * 4 + c] = v;
      l[i * 4 + c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
  toalpha_render_pixels(&perceptual, p.data(), p_out.data(), scratch.data(), width);
  toalpha_render_pixels(&linear, l.data(), l_out.data(), scratch.data(), width);
  for (size_t i = 0; i < width; i++)
    ASSERT_NEAR(l_out[i * 4 + 3], p_out[i * 4 + 3], 8 * 0x1p-52) << "pixel " << i;
}

TEST(LinearImage, InALinearSpaceGetsTheAlphaOfTheSrgbCurve) {
  // A linear image's built-in profile has a linear curve of its own; its
  // alpha must still come from perceptual values, as in sRGB.
  const std::vector<double> levels = linear_levels();
  const size_t width = levels.size();
  for (const char* encoding : {"RGBA u16", "RGBA half", "RGBA float"}) {
    SCOPED_TRACE(encoding);
    const ::Babl* in_srgb = babl_format(encoding);
    const ::Babl* in_linear_space = babl_format_with_space(encoding, babl_space("ACEScg"));
    // The same stored values in both spaces, made by babl from doubles.
    std::vector<double> unit(width * 4);
    for (size_t i = 0; i < width * 4; i++) unit[i] = levels[(i * 3) % width];
    const size_t pixel = babl_format_get_bytes_per_pixel(in_srgb);
    std::vector<uint8_t> src(width * pixel), a(width * pixel), b(width * pixel), scratch(width * pixel);
    babl_process(babl_fish(babl_format("RGBA double"), in_srgb), unit.data(), src.data(), long(width));

    ToalphaFormat srgb{}, linear_space{};
    ASSERT_TRUE(toalpha_format_prepare(&srgb, in_srgb));
    ASSERT_TRUE(toalpha_format_prepare(&linear_space, in_linear_space));
    toalpha_render_pixels(&srgb, src.data(), a.data(), scratch.data(), width);
    toalpha_render_pixels(&linear_space, src.data(), b.data(), scratch.data(), width);

    std::vector<double> alpha_a(width * 4), alpha_b(width * 4);
    babl_process(babl_fish(in_srgb, babl_format("RGBA double")), a.data(), alpha_a.data(), long(width));
    babl_process(babl_fish(in_srgb, babl_format("RGBA double")), b.data(), alpha_b.data(), long(width));
    for (size_t i = 0; i < width; i++)
      ASSERT_NEAR(alpha_b[i * 4 + 3], alpha_a[i * 4 + 3], 1e-3) << "pixel " << i;
  }
}

TEST(PerceptualImage, GoesThroughThePassUntouched) {
  ToalphaFormat format{};
  ASSERT_TRUE(toalpha_format_prepare(&format, babl_format("R'G'B'A u16")));
  const std::vector<uint16_t> src = {65535, 0, 0, 0, 51400, 25700, 12850, 9};
  std::vector<uint16_t> dest(src.size());
  toalpha_render_pixels(&format, src.data(), dest.data(), nullptr, 2);
  EXPECT_EQ(dest, (std::vector<uint16_t>{65535, 0, 0, 32767, 51400, 25700, 12850, 32125}));
}

TEST(OutOfRange, TheThreeFloatTypesGiveOneOpacityForTheSameColours) {
  // Linear and perceptual colours outside 0..1, each representable in half:
  // alpha stays in 0..1 and agrees across half, float and double to half's
  // precision; the colours come back as they went in.
  const double colours[][3] = {{0.5, -0.25, 0},      {4, 0, 0},          {4, -0.25, 0.5}, {-1, -1, -1},
                               {INFINITY, 0, 0.5},   {-INFINITY, 1, 1},  {NAN, 0.5, 0},   {NAN, NAN, NAN},
                               {INFINITY, -INFINITY, 0.5}, {2, 2, 2}};
  const size_t width = std::size(colours);
  for (const char* curve : {"RGBA", "R'G'B'A"}) {
    std::vector<double> alphas[3];
    int t = 0;
    for (const char* type : {"half", "float", "double"}) {
      const std::string name = std::string(curve) + " " + type;
      SCOPED_TRACE(name);
      const ::Babl* native = babl_format(name.c_str());
      ToalphaFormat format{};
      ASSERT_TRUE(toalpha_format_prepare(&format, native));
      std::vector<double> unit(width * 4);
      for (size_t i = 0; i < width; i++) {
        for (int c = 0; c < 3; c++) unit[i * 4 + c] = colours[i][c];
        unit[i * 4 + 3] = 0.75;
      }
      const size_t pixel = format.pixel_size;
      std::vector<uint8_t> src(width * pixel), dest(width * pixel), scratch(width * pixel);
      babl_process(babl_fish(babl_format("RGBA double"), babl_format(("RGBA " + std::string(type)).c_str())),
                   unit.data(), src.data(), long(width));
      toalpha_render_pixels(&format, src.data(), dest.data(), scratch.data(), width);
      std::vector<double> back(width * 4);
      babl_process(babl_fish(babl_format(("RGBA " + std::string(type)).c_str()), babl_format("RGBA double")),
                   dest.data(), back.data(), long(width));
      for (size_t i = 0; i < width; i++) {
        EXPECT_EQ(std::memcmp(&dest[i * pixel], &src[i * pixel], pixel * 3 / 4), 0) << "pixel " << i;
        EXPECT_GE(back[i * 4 + 3], 0.0) << "pixel " << i;
        EXPECT_LE(back[i * 4 + 3], 1.0) << "pixel " << i;
        alphas[t].push_back(back[i * 4 + 3]);
      }
      t++;
    }
    for (size_t i = 0; i < width; i++) {
      EXPECT_NEAR(alphas[0][i], alphas[2][i], 1e-3) << curve << " pixel " << i;
      EXPECT_NEAR(alphas[1][i], alphas[2][i], 1e-6) << curve << " pixel " << i;
    }
    // Mixed signs are not clamped away before the midpoint: the lightness of
    // linear (0.5, -0.25, 0) is about 0.099, of perceptual ones 0.125.
    EXPECT_NEAR(alphas[2][0], std::string(curve) == "RGBA" ? 0.0992 : 0.125, 1e-3);
    EXPECT_EQ(alphas[2][7], 0.0);  // three NaNs
    EXPECT_EQ(alphas[2][8], 0.0);  // +inf meets -inf
  }
}

}  // namespace
