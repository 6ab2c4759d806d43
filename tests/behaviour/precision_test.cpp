// Every precision and tone curve, in both builds: the GIMP 2.10 build works
// in the drawable's own precision as the GIMP 3 build does, and both give
// the same bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "scene.h"
#include "tests/half_reference.h"

namespace behaviour {
namespace {

using host::Curve;
using host::Encoding;
using host::PixelFormat;
using host::Precision;
using host::RunReport;
using host::wire2::Status;

// Runs the plug-in on layers of each precision and tone curve and compares the alpha it leaves
// with a lightness worked out here. A test lays out pixels as raw bytes, hands them to a Scene,
// runs it and reads the drawable back; colour is compared as bytes and alpha as numbers or codes.
// Small colour sets come first, then each code of the 16-bit and half types, then random bytes on
// which the two builds must agree. Two tests instead surround the run with a hostile cache folder
// or module folder and check that it takes no notice.
class EachPrecisionBuild : public EachBuild {};


// Components as numbers 0..1, turned into a precision's bytes and back.
struct Samples {
  Precision precision;

  // Meaningful only when integer() is true: the floating-point types would also get the U32
  // maximum, so callers ask integer() first.
  double max_int() const {
    return precision == Precision::U8 ? 255.0 : precision == Precision::U16 ? 65535.0 : 4294967295.0;
  }
  // What two renderings of the sRGB curve may differ by, plus the type's rounding.
  double tolerance() const {
    // Integer tolerances are in codes, because get() returns codes: U8 and U16 fall to the default
    // of one code, while U32 allows 1e-6 of its range, about 4295 codes. The floating-point ones
    // are plain differences.
    switch (precision) {
      case Precision::U32: return 1e-6 * max_int();
      case Precision::Half: return 1e-3;
      case Precision::Float: return 1e-5;
      case Precision::Double: return 1e-12;
      default: return 1.0;
    }
  }
  bool integer() const { return precision == Precision::U8 || precision == Precision::U16 || precision == Precision::U32; }

  // Takes a fraction in 0..1 and appends it in the machine's byte order; integers round to the
  // nearest code with halves away from zero, so 0.5 becomes 128 in U8 and 32768 in U16. A value
  // outside 0..1 would not fit the integer casts.
  void put(std::vector<uint8_t>& out, double v) const {
    switch (precision) {
      case Precision::U8: out.push_back(static_cast<uint8_t>(std::lround(v * 255))); return;
      case Precision::U16: append(out, static_cast<uint16_t>(std::lround(v * 65535))); return;
      case Precision::U32: append(out, static_cast<uint32_t>(std::llround(v * 4294967295.0))); return;
      case Precision::Half: append(out, to_half(v)); return;
      case Precision::Float: append(out, static_cast<float>(v)); return;
      case Precision::Double: append(out, v); return;
    }
  }
  // The component at `index` (counted in components), as a number.
  double get(const std::vector<uint8_t>& bytes, size_t index) const {
    // Not the inverse of put() for integers: the code comes back unscaled, so 0.5 stored as U8
    // reads as 128. The caller divides by max_int() where it needs a fraction.
    const uint8_t* p = bytes.data() + index * host::component_bytes(precision);
    switch (precision) {
      case Precision::U8: return *p;
      case Precision::U16: return load<uint16_t>(p);
      case Precision::U32: return load<uint32_t>(p);
      case Precision::Half: return from_half(load<uint16_t>(p));
      case Precision::Float: return load<float>(p);
      case Precision::Double: return load<double>(p);
    }
    // Reached only by a precision that has no case above.
    return 0;
  }

  template <class T>
  static void append(std::vector<uint8_t>& out, T v) {
    // Copying through a byte array keeps the value's exact bits.
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
  }
  template <class T>
  static T load(const uint8_t* p) {
    // The bytes may sit at an address not aligned for T, so they are copied rather than read
    // through a cast pointer.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Only for the values used here: 0 and multiples of 1/1024 in 2^-10..1, exact in binary16.
  static uint16_t to_half(double v) {
    // Zero has no leading one bit to normalise. Without this exit frexp gives 0 and exponent 0,
    // and the line below would build 0xFC00, which is negative infinity.
    if (v == 0) return 0;
    int exponent;
    const double mantissa = std::frexp(v, &exponent);  // v = mantissa * 2^exponent, mantissa in [0.5, 1)
    // Binary16 has a 5-bit exponent biased by 15 and 10 mantissa bits with an implied leading one;
    // frexp's range is half of that, hence the - 1 and the * 2. For 0.75 the exponent is 0 and the
    // field 14, the mantissa bits are 0.5 * 1024 = 512, and the result is 0x3A00.
    return static_cast<uint16_t>(((exponent - 1 + 15) << 10) | static_cast<uint16_t>(std::lround((mantissa * 2 - 1) * 1024)));
  }
  static double from_half(uint16_t h) {
    // The sign bit is masked away and exponent 31 gets no special meaning, so this suits only
    // finite values of zero or more. The test over all half patterns uses half_value() instead.
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    // Exponent 0 marks zero and the subnormals: there is no implied leading one and the unit is
    // 2^-24.
    if (exponent == 0) return std::ldexp(mantissa, -24);
    // 1024 restores the implied one, and 25 is the bias of 15 plus the 10 mantissa bits. 0x3A00
    // gives 1536 * 2^-11 = 0.75.
    return std::ldexp(1024 + mantissa, exponent - 25);
  }
};

// The sRGB encoding: a straight line near black, a power curve above it. It maps 0 to 0, 1 to 1
// and 0.5 to about 0.735.
double to_perceptual(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// The format decides whether the layer starts with an alpha channel, which changes the input's
// stride and the number of undo steps expected.
struct PrecisionCase {
  const char* name;
  PixelFormat format;
  Encoding encoding;
};
// GoogleTest finds this by argument-dependent lookup and shows the name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const PrecisionCase& c, std::ostream* out) { *out << c.name; }

class Precisions : public BothBuilds<PrecisionCase> {};

// Colours as numbers, chosen so that every precision holds them exactly
// enough: multiples of 1/64, the primaries, black, white and greys.
const std::vector<std::array<double, 3>> kColours = {
    {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.25, 0.75}, {0.125, 0.984375, 0.0625},
    {0.390625, 0.390625, 0.390625}, {0.015625, 0, 0.03125}, {0.875, 0.5, 0.25}, {0.75, 0.0, 0.75}, {0.25, 0.5, 0.0},
};

TEST_P(Precisions, ColourStaysBitForBitAndAlphaIsTheLightness) {
  const PrecisionCase& c = param();
  const Samples samples{c.encoding.precision};
  const bool alpha = host::has_alpha(c.format);
  Layout layout;
  layout.format = c.format;
  layout.encoding = c.encoding;
  // 4 x 3 pixels hold the twelve entries of kColours, one each; a colour added there needs a
  // larger layer here.
  layout.width = 4;
  layout.height = 3;
  for (const auto& colour : kColours) {
    for (double v : colour) samples.put(layout.pixels, v);
    if (alpha) samples.put(layout.pixels, 0.5);
  }
  Scene scene(layout, small_tiles(), build());

  const RunReport report = scene.run(kNonInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  ASSERT_EQ(report.status(), Status::Success) << report.returned_message();
  const host::Drawable& d = scene.drawable();
  // The result is RGBA even for a layer that came in as RGB, but its precision and curve must be
  // the ones it had.
  EXPECT_EQ(d.format, PixelFormat::Rgba);
  EXPECT_EQ(d.encoding, c.encoding);
  // A layer that has to gain an alpha channel ends with two undo steps, one that already has it
  // with a single step.
  EXPECT_EQ(report.undo_steps.size(), alpha ? 1u : 2u);
  // Input and output strides differ for RGB layers. In RgbU16, pixel 2 starts at byte 2 * 3 * 2 =
  // 12 before the run and at byte 2 * 4 * 2 = 16 after it.
  const size_t in_channels = alpha ? 4 : 3, size = static_cast<size_t>(host::component_bytes(c.encoding.precision));
  for (size_t i = 0; i < kColours.size(); ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    // Colour: the very bytes it had.
    const auto before = scene.original_pixels().begin() + i * in_channels * size;
    const auto after = d.pixels.begin() + i * 4 * size;
    EXPECT_TRUE(std::equal(before, before + 3 * size, after));
    // Alpha: the midpoint of the largest and smallest perceptual component.
    double perceptual[3];
    for (int k = 0; k < 3; ++k) {
      const double v = samples.get(scene.original_pixels(), i * in_channels + k);
      if (c.encoding.curve == Curve::Perceptual) {
        perceptual[k] = v;
      } else {
        // The curve is defined on 0..1, so integer codes are scaled down, encoded and scaled back.
        // U8 code 128 is 0.502, encodes to 0.7366 and returns as 187.8.
        const double scale = samples.integer() ? samples.max_int() : 1.0;
        perceptual[k] = to_perceptual(v / scale) * scale;
        // Lightness is taken from whole perceptual codes, so each component is rounded before the
        // midpoint: 187.8 counts as 188.
        if (samples.integer()) perceptual[k] = std::round(perceptual[k]);
      }
    }
    const double hi = std::max({perceptual[0], perceptual[1], perceptual[2]});
    const double lo = std::min({perceptual[0], perceptual[1], perceptual[2]});
    // Integer midpoints drop the half. The colour {0.5, 0.25, 0.75} is 128, 64, 191 in U8, and
    // (191 + 64) / 2 = 127.5 gives 127.
    const double wanted = samples.integer() ? std::floor((hi + lo) / 2) : (hi + lo) / 2;
    const double got = samples.get(d.pixels, i * 4 + 3);
    // Perceptual samples pass through no curve, so nothing excuses a difference and the match must
    // be exact.
    if (c.encoding.curve == Curve::Perceptual)
      EXPECT_EQ(got, wanted);
    else  // the plug-in's curve, not this test's formula, made the perceptual values
      EXPECT_NEAR(got, wanted, samples.tolerance());
  }
}

// Each precision appears with both curves, and both with and without alpha, though not in all four
// combinations.
INSTANTIATE_TEST_SUITE_P(
    Behaviour, Precisions,
    ::testing::Combine(kBuilds, ::testing::Values(PrecisionCase{"RgbU8", PixelFormat::Rgb, {Precision::U8, Curve::Perceptual}},
                      PrecisionCase{"RgbaU8Linear", PixelFormat::Rgba, {Precision::U8, Curve::Linear}},
                      PrecisionCase{"RgbU16", PixelFormat::Rgb, {Precision::U16, Curve::Perceptual}},
                      PrecisionCase{"RgbaU16", PixelFormat::Rgba, {Precision::U16, Curve::Perceptual}},
                      PrecisionCase{"RgbU16Linear", PixelFormat::Rgb, {Precision::U16, Curve::Linear}},
                      PrecisionCase{"RgbaU32", PixelFormat::Rgba, {Precision::U32, Curve::Perceptual}},
                      PrecisionCase{"RgbU32Linear", PixelFormat::Rgb, {Precision::U32, Curve::Linear}},
                      PrecisionCase{"RgbHalf", PixelFormat::Rgb, {Precision::Half, Curve::Perceptual}},
                      PrecisionCase{"RgbaHalfLinear", PixelFormat::Rgba, {Precision::Half, Curve::Linear}},
                      PrecisionCase{"RgbaFloat", PixelFormat::Rgba, {Precision::Float, Curve::Perceptual}},
                      PrecisionCase{"RgbFloatLinear", PixelFormat::Rgb, {Precision::Float, Curve::Linear}},
                      PrecisionCase{"RgbaDouble", PixelFormat::Rgba, {Precision::Double, Curve::Perceptual}},
                      PrecisionCase{"RgbDoubleLinear", PixelFormat::Rgb, {Precision::Double, Curve::Linear}})),
    BuildCaseName());

// The same picture stored linear and stored perceptual gets the same alpha.
TEST_P(EachPrecisionBuild, ALinearImageGetsTheAlphaOfItsPerceptualForm) {
  const Samples samples{Precision::Float};
  Layout perceptual, linear;
  perceptual.format = linear.format = PixelFormat::Rgb;
  perceptual.encoding = {Precision::Float, Curve::Perceptual};
  linear.encoding = {Precision::Float, Curve::Linear};
  perceptual.width = linear.width = 4;
  perceptual.height = linear.height = 3;
  // The inverse of the sRGB encoding, with the switch point on the encoded side: 0.04045 / 12.92
  // is about 0.0031308. A perceptual 0.5 is stored as about 0.214.
  auto to_linear = [](double p) { return p <= 0.04045 ? p / 12.92 : std::pow((p + 0.055) / 1.055, 2.4); };
  for (const auto& colour : kColours)
    for (double v : colour) {
      // Both layers are filled in the same order, so pixel i is the same colour in each.
      samples.put(perceptual.pixels, v);
      samples.put(linear.pixels, to_linear(v));
    }
  Scene a(perceptual, small_tiles(), build()), b(linear, small_tiles(), build());

  const RunReport ra = a.run(kNonInteractive), rb = b.run(kNonInteractive);

  ASSERT_TRUE(ra.succeeded() && rb.succeeded()) << ra.failure << rb.failure;
  // Both inputs are RGB but both results are RGBA, hence the stride of 4. The margin covers the
  // trip through the curve and back in float.
  for (size_t i = 0; i < kColours.size(); ++i)
    EXPECT_NEAR(samples.get(b.drawable().pixels, i * 4 + 3), samples.get(a.drawable().pixels, i * 4 + 3), 1e-5)
        << "pixel " << i;
}

// The user's cache folder is no business of a run: babl reads its conversion
// cache from there as GEGL starts, and a FIFO in its place would hold the
// plug-in until the time limit.
TEST_P(EachPrecisionBuild, ADeepRunReadsNothingFromTheUsersCacheFolder) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() / ("nivrel-user-cache-" + std::to_string(getpid()));
  std::filesystem::create_directories(cache / "babl");
  // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here.
  // The assertion comes before the environment is changed, so a failure leaves that untouched.
  ASSERT_EQ(mkfifo((cache / "babl" / "babl-fishes").c_str(), 0600), 0);
  const char* before = std::getenv("XDG_CACHE_HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  Layout layout;
  layout.encoding = {Precision::U16, Curve::Perceptual};
  host::Settings settings = small_tiles();
  // Bounds the wait if the plug-in does open the FIFO; the run then fails instead of hanging.
  settings.time_limit = std::chrono::seconds(10);
  Scene scene(layout, settings, build());

  const RunReport report = scene.run(kNonInteractive);

  // Restored before any expectation is checked, so later tests in this process see the user's
  // setting. A variable that was not set must be unset again, not left empty.
  if (saved) setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  else unsetenv("XDG_CACHE_HOME");
  std::filesystem::remove_all(cache);
  EXPECT_TRUE(report.succeeded()) << report.failure;
  EXPECT_EQ(report.status(), Status::Success);
}

// Both builds work through GEGL's buffers here, and need none of its
// operations.
TEST_P(EachPrecisionBuild, ADeepRunLoadsNoGeglOperationModule) {
  // A folder of GEGL modules whose one module is broken: loading it would
  // fail and say so on the plug-in's standard error.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("nivrel-gegl-modules-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "libbroken.so") << "not a shared object";
  Layout layout;
  layout.encoding = {Precision::U16, Curve::Perceptual};
  Scene scene(layout, small_tiles(), build());
  // Must happen before run(), and is appended so that the other environment entries stay.
  scene.host().settings().environment.push_back({"GEGL_PATH", folder.string()});

  const RunReport report = scene.run(kNonInteractive);

  // Removed before the assertions, since a failing ASSERT leaves the test at once.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(report.succeeded()) << report.failure;
  EXPECT_EQ(report.status(), Status::Success);
  // This is the actual proof: a complaint about the broken module would appear here. Any other
  // output on standard error fails the test too.
  EXPECT_EQ(report.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(Behaviour, EachPrecisionBuild, kBuilds, BuildName());

// ---- every code of the linear 16-bit and half types

long double srgb(long double linear) {
  // The curve is applied to the magnitude and the sign put back, since pow of a negative base with
  // this exponent is NaN. Infinities and NaNs pass through.
  const long double a = std::fabs(linear);
  const long double e = a <= 0.04045L / 12.92L ? 12.92L * a : 1.055L * std::pow(a, 1 / 2.4L) - 0.055L;
  return linear < 0 ? -e : e;
}

// One layer of `width` x `height` with the given pixels, worked on whole in
// 64 x 64 tiles.
RunReport run_layer(Build build, Encoding encoding, int width, int height, std::vector<uint8_t> pixels,
                    std::vector<uint8_t>& out) {
  Layout layout;
  layout.format = PixelFormat::Rgba;
  layout.encoding = encoding;
  layout.width = layout.image_width = width;
  layout.height = layout.image_height = height;
  // Must hold width * height RGBA pixels in the encoding's precision. The parameter is taken by
  // value, so callers can pass the same buffer again for the next curve.
  layout.pixels = std::move(pixels);
  Scene scene(layout, small_tiles(64, 64), build);
  RunReport report = scene.run(kNonInteractive);
  // Filled even when the run failed, so callers check the report before they trust the pixels.
  out = scene.drawable().pixels;
  return report;
}

TEST_P(EachPrecisionBuild, EverySixteenBitCodeGetsTheExactPerceptualAlpha) {
  // Pixel c is the grey (c, c, c), pixel 65536 + c the red (c, 0, 0): alpha
  // is the code of the exact sRGB encoding, and half of it floored.
  std::vector<uint16_t> samples;
  // The two parts make 2 * 65536 pixels, exactly the 256 x 512 layer used below.
  for (int part = 0; part < 2; ++part)
    for (uint32_t c = 0; c < 65536; ++c)
      samples.insert(samples.end(), {uint16_t(c), uint16_t(part ? 0 : c), uint16_t(part ? 0 : c), 0x1234});
  std::vector<uint8_t> pixels(samples.size() * 2), out;
  std::memcpy(pixels.data(), samples.data(), pixels.size());

  for (Curve curve : {Curve::Linear, Curve::Perceptual}) {
    SCOPED_TRACE(curve == Curve::Linear ? "linear" : "perceptual");
    const RunReport report = run_layer(build(), {Precision::U16, curve}, 256, 512, pixels, out);
    ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
    ASSERT_EQ(report.status(), Status::Success);
    std::vector<uint16_t> got(out.size() / 2);
    std::memcpy(got.data(), out.data(), out.size());
    for (uint32_t i = 0; i < 2 * 65536; ++i) {
      const uint32_t c = i % 65536;
      // Code 1 in the linear curve encodes to 12.92 and rounds to 13, so the grey expects 13 and
      // the red 13 / 2 = 6.
      const uint32_t code = curve == Curve::Perceptual
                                ? c
                                : uint32_t(std::nearbyint(srgb(c / 65535.0L) * 65535));
      const uint32_t wanted = i < 65536 ? code : code / 2;
      // ASSERT stops at the first wrong pixel; EXPECT could report up to 131072 of them.
      ASSERT_EQ(got[i * 4 + 3], wanted) << "pixel " << i << ", code " << c;
      // Six bytes are the three 16-bit colour components.
      ASSERT_EQ(std::memcmp(&got[i * 4], &samples[i * 4], 6), 0) << "pixel " << i;
    }
  }
}

TEST_P(EachPrecisionBuild, EveryHalfValueGetsTheExactPerceptualAlphaHeldToZeroToOne) {
  // Every bit pattern as a grey, NaNs and infinities included; the exact
  // curve rounded once to binary16 is the reference.
  std::vector<uint16_t> samples;
  // 65536 patterns fill the 256 x 256 layer exactly, with the pattern itself as the pixel index.
  for (uint32_t h = 0; h < 65536; ++h) samples.insert(samples.end(), {uint16_t(h), uint16_t(h), uint16_t(h), 0});
  std::vector<uint8_t> pixels(samples.size() * 2), out;
  std::memcpy(pixels.data(), samples.data(), pixels.size());

  for (Curve curve : {Curve::Linear, Curve::Perceptual}) {
    SCOPED_TRACE(curve == Curve::Linear ? "linear" : "perceptual");
    const RunReport report = run_layer(build(), {Precision::Half, curve}, 256, 256, pixels, out);
    ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
    std::vector<uint16_t> got(out.size() / 2);
    std::memcpy(got.data(), out.data(), out.size());
    for (uint32_t h = 0; h < 65536; ++h) {
      const long double v = half_value(uint16_t(h));
      // The three components are equal, so their midpoint is the value itself. In the linear case
      // the encoded value is rounded to binary16 before it is limited to 0..1.
      const long double lightness =
          curve == Curve::Perceptual ? v : half_value(half_bits(srgb(v)));
      // NaN is tested by name because both comparisons are false for it and it would fall through
      // to the last branch. Negative values and minus infinity give 0, plus infinity gives 1.
      const uint16_t wanted = std::isnan(lightness) || lightness <= 0 ? 0
                              : lightness >= 1                         ? half_bits(1)
                                                                       : half_bits(lightness);
      ASSERT_EQ(got[h * 4 + 3], wanted) << std::hex << "half 0x" << h;
      // Compared as bytes, because a NaN never equals itself as a number; its payload must survive
      // as well.
      ASSERT_EQ(std::memcmp(&got[h * 4], &samples[h * 4], 6), 0) << std::hex << "half 0x" << h;
    }
  }
}

// ---- the two builds side by side

struct SameBytesCase {
  const char* name;
  Encoding encoding;
};
void PrintTo(const SameBytesCase& c, std::ostream* out) { *out << c.name; }

class BothBuildsAgree : public ::testing::TestWithParam<SameBytesCase> {
 protected:
  // The test needs two runs to compare, so it is skipped unless both builds exist.
  void SetUp() override {
    NIVREL_SKIP_UNLESS_BUILT(Build::Gimp2);
    NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3);
  }
};

TEST_P(BothBuildsAgree, ToTheByteOnRandomBitsInsideASelection) {
  // Random bytes are every kind of sample, NaNs, infinities and values far
  // outside 0..1 for the float types; a selection on an offset layer.
  const SameBytesCase& c = GetParam();
  Layout layout;
  layout.format = PixelFormat::Rgb;
  layout.encoding = c.encoding;
  layout.width = 37;
  layout.height = 23;
  layout.offset_x = 3;
  layout.offset_y = 2;
  layout.image_width = 48;
  layout.image_height = 30;
  // In layer coordinates this is x 5 to 30 and y 3 to 17, which leaves an untouched border on all
  // sides and cuts across the 16 x 8 tiles unevenly.
  layout.selection = host::Rect{8, 5, 25, 14};
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(11);
  layout.pixels.resize(size_t(layout.width) * layout.height * host::bytes_per_pixel(PixelFormat::Rgb, c.encoding));
  for (uint8_t& b : layout.pixels) b = uint8_t(random());
  Scene two(layout, small_tiles(16, 8), Build::Gimp2), three(layout, small_tiles(16, 8), Build::Gimp3);

  const RunReport a = two.run(kInteractive), b = three.run(kInteractive);

  ASSERT_TRUE(a.succeeded()) << a.failure << "\n" << a.stderr_text;
  ASSERT_TRUE(b.succeeded()) << b.failure << "\n" << b.stderr_text;
  EXPECT_EQ(a.status(), Status::Success);
  EXPECT_EQ(two.drawable().encoding, c.encoding);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both buffers.
  EXPECT_TRUE(two.drawable().pixels == three.drawable().pixels) << "the builds' pixels differ";
  EXPECT_EQ(two.image().undo.size(), three.image().undo.size());  // each named after its procedure
  // Rules out agreement between two builds that both did nothing.
  EXPECT_NE(two.drawable().pixels, two.original_pixels());
}

INSTANTIATE_TEST_SUITE_P(
    Behaviour, BothBuildsAgree,
    ::testing::Values(SameBytesCase{"U8", {Precision::U8, Curve::Perceptual}},
                      SameBytesCase{"U8Linear", {Precision::U8, Curve::Linear}},
                      SameBytesCase{"U16", {Precision::U16, Curve::Perceptual}},
                      SameBytesCase{"U16Linear", {Precision::U16, Curve::Linear}},
                      SameBytesCase{"U32", {Precision::U32, Curve::Perceptual}},
                      SameBytesCase{"U32Linear", {Precision::U32, Curve::Linear}},
                      SameBytesCase{"Half", {Precision::Half, Curve::Perceptual}},
                      SameBytesCase{"HalfLinear", {Precision::Half, Curve::Linear}},
                      SameBytesCase{"Float", {Precision::Float, Curve::Perceptual}},
                      SameBytesCase{"FloatLinear", {Precision::Float, Curve::Linear}},
                      SameBytesCase{"Double", {Precision::Double, Curve::Perceptual}},
                      SameBytesCase{"DoubleLinear", {Precision::Double, Curve::Linear}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace behaviour
