// What only the GIMP 3 build has: a list of drawables, every precision and
// tone curve, settings kept by libgimp in its own folder, a colour argument
// that may be left out, and a progress bar libgimp thins out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "scene.h"

namespace behaviour {
namespace {

using host::Curve;
using host::Encoding;
using host::PixelFormat;
using host::Precision;
using host::RunReport;
using host::UndoStep;
using host::wire2::Status;

class Gimp3 : public ::testing::Test {
 protected:
  void SetUp() override { NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3); }
};

void expect_untouched(const Scene& scene) {
  EXPECT_EQ(scene.drawable().format, PixelFormat::Rgb);
  EXPECT_EQ(scene.drawable().pixels, scene.original_pixels());
  EXPECT_TRUE(scene.image().undo.empty());
}

TEST_F(Gimp3, AnythingButOneDrawableIsACallingErrorThatTouchesNothing) {
  for (size_t count : {0u, 2u}) {
    SCOPED_TRACE(std::to_string(count) + " drawables");
    Scene scene(Build::Gimp3);
    const int32_t second = scene.host().images().add_drawable(scene.image_id(), PixelFormat::Rgb, 4, 4, 0, 0);
    std::vector<int32_t> drawables = {scene.drawable_id(), second};
    drawables.resize(count);

    const RunReport report = scene.run(scene.arguments3(kNonInteractive, drawables, std::nullopt));

    ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
    EXPECT_EQ(report.status(), Status::CallingError);
    EXPECT_EQ(report.returned_message(), "Procedure 'plug-in-nivrel' works with exactly one drawable.");
    expect_untouched(scene);
    EXPECT_EQ(scene.host().images().drawable(second)->format, PixelFormat::Rgb);
    EXPECT_FALSE(called_any(report, "gimp-layer-"));
    EXPECT_FALSE(called_any(report, "gimp-drawable-merge-shadow"));
    EXPECT_TRUE(report.progress.empty());
    EXPECT_TRUE(report.tiles_written.empty());
  }
}

// ---- precisions and curves

// Components as numbers 0..1, turned into a precision's bytes and back.
struct Samples {
  Precision precision;

  double max_int() const {
    return precision == Precision::U8 ? 255.0 : precision == Precision::U16 ? 65535.0 : 4294967295.0;
  }
  // What two renderings of the sRGB curve may differ by, plus the type's rounding.
  double tolerance() const {
    switch (precision) {
      case Precision::U32: return 1e-6 * max_int();
      case Precision::Half: return 1e-3;
      case Precision::Float: return 1e-5;
      default: return 1.0;
    }
  }
  bool integer() const { return precision == Precision::U8 || precision == Precision::U16 || precision == Precision::U32; }

  void put(std::vector<uint8_t>& out, double v) const {
    switch (precision) {
      case Precision::U8: out.push_back(static_cast<uint8_t>(std::lround(v * 255))); return;
      case Precision::U16: append(out, static_cast<uint16_t>(std::lround(v * 65535))); return;
      case Precision::U32: append(out, static_cast<uint32_t>(std::llround(v * 4294967295.0))); return;
      case Precision::Half: append(out, to_half(v)); return;
      case Precision::Float: append(out, static_cast<float>(v)); return;
    }
  }
  // The component at `index` (counted in components), as a number.
  double get(const std::vector<uint8_t>& bytes, size_t index) const {
    const uint8_t* p = bytes.data() + index * host::component_bytes(precision);
    switch (precision) {
      case Precision::U8: return *p;
      case Precision::U16: return load<uint16_t>(p);
      case Precision::U32: return load<uint32_t>(p);
      case Precision::Half: return from_half(load<uint16_t>(p));
      case Precision::Float: return load<float>(p);
    }
    return 0;
  }

  template <class T>
  static void append(std::vector<uint8_t>& out, T v) {
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
  }
  template <class T>
  static T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Only for the values used here: 0 and multiples of 1/1024 in 2^-10..1, exact in binary16.
  static uint16_t to_half(double v) {
    if (v == 0) return 0;
    int exponent;
    const double mantissa = std::frexp(v, &exponent);  // v = mantissa * 2^exponent, mantissa in [0.5, 1)
    return static_cast<uint16_t>(((exponent - 1 + 15) << 10) | static_cast<uint16_t>(std::lround((mantissa * 2 - 1) * 1024)));
  }
  static double from_half(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    if (exponent == 0) return std::ldexp(mantissa, -24);
    return std::ldexp(1024 + mantissa, exponent - 25);
  }
};

double to_perceptual(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

struct PrecisionCase {
  const char* name;
  PixelFormat format;
  Encoding encoding;
};
void PrintTo(const PrecisionCase& c, std::ostream* out) { *out << c.name; }

class Precisions : public ::testing::TestWithParam<PrecisionCase> {
 protected:
  void SetUp() override { NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3); }
};

// Colours as numbers, chosen so that every precision holds them exactly
// enough: multiples of 1/64, the primaries, black, white and greys.
const std::vector<std::array<double, 3>> kColours = {
    {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.25, 0.75}, {0.125, 0.984375, 0.0625},
    {0.390625, 0.390625, 0.390625}, {0.015625, 0, 0.03125}, {0.875, 0.5, 0.25}, {0.75, 0.0, 0.75}, {0.25, 0.5, 0.0},
};

TEST_P(Precisions, ColourStaysBitForBitAndAlphaIsTheLightness) {
  const PrecisionCase& c = GetParam();
  const Samples samples{c.encoding.precision};
  const bool alpha = host::has_alpha(c.format);
  Layout layout;
  layout.format = c.format;
  layout.encoding = c.encoding;
  layout.width = 4;
  layout.height = 3;
  for (const auto& colour : kColours) {
    for (double v : colour) samples.put(layout.pixels, v);
    if (alpha) samples.put(layout.pixels, 0.5);
  }
  Scene scene(layout, small_tiles(), Build::Gimp3);

  const RunReport report = scene.run(kNonInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  ASSERT_EQ(report.status(), Status::Success) << report.returned_message();
  const host::Drawable& d = scene.drawable();
  EXPECT_EQ(d.format, PixelFormat::Rgba);
  EXPECT_EQ(d.encoding, c.encoding);
  EXPECT_EQ(report.undo_steps.size(), alpha ? 1u : 2u);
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
        const double scale = samples.integer() ? samples.max_int() : 1.0;
        perceptual[k] = to_perceptual(v / scale) * scale;
        if (samples.integer()) perceptual[k] = std::round(perceptual[k]);
      }
    }
    const double hi = std::max({perceptual[0], perceptual[1], perceptual[2]});
    const double lo = std::min({perceptual[0], perceptual[1], perceptual[2]});
    const double wanted = samples.integer() ? std::floor((hi + lo) / 2) : (hi + lo) / 2;
    const double got = samples.get(d.pixels, i * 4 + 3);
    if (c.encoding.curve == Curve::Perceptual)
      EXPECT_EQ(got, wanted);
    else  // the plug-in's curve, not this test's formula, made the perceptual values
      EXPECT_NEAR(got, wanted, samples.tolerance());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gimp3, Precisions,
    ::testing::Values(PrecisionCase{"RgbU8", PixelFormat::Rgb, {Precision::U8, Curve::Perceptual}},
                      PrecisionCase{"RgbaU8Linear", PixelFormat::Rgba, {Precision::U8, Curve::Linear}},
                      PrecisionCase{"RgbU16", PixelFormat::Rgb, {Precision::U16, Curve::Perceptual}},
                      PrecisionCase{"RgbaU16", PixelFormat::Rgba, {Precision::U16, Curve::Perceptual}},
                      PrecisionCase{"RgbU16Linear", PixelFormat::Rgb, {Precision::U16, Curve::Linear}},
                      PrecisionCase{"RgbaU32", PixelFormat::Rgba, {Precision::U32, Curve::Perceptual}},
                      PrecisionCase{"RgbU32Linear", PixelFormat::Rgb, {Precision::U32, Curve::Linear}},
                      PrecisionCase{"RgbHalf", PixelFormat::Rgb, {Precision::Half, Curve::Perceptual}},
                      PrecisionCase{"RgbaHalfLinear", PixelFormat::Rgba, {Precision::Half, Curve::Linear}},
                      PrecisionCase{"RgbaFloat", PixelFormat::Rgba, {Precision::Float, Curve::Perceptual}},
                      PrecisionCase{"RgbFloatLinear", PixelFormat::Rgb, {Precision::Float, Curve::Linear}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same picture stored linear and stored perceptual gets the same alpha.
TEST_F(Gimp3, ALinearImageGetsTheAlphaOfItsPerceptualForm) {
  const Samples samples{Precision::Float};
  Layout perceptual, linear;
  perceptual.format = linear.format = PixelFormat::Rgb;
  perceptual.encoding = {Precision::Float, Curve::Perceptual};
  linear.encoding = {Precision::Float, Curve::Linear};
  perceptual.width = linear.width = 4;
  perceptual.height = linear.height = 3;
  auto to_linear = [](double p) { return p <= 0.04045 ? p / 12.92 : std::pow((p + 0.055) / 1.055, 2.4); };
  for (const auto& colour : kColours)
    for (double v : colour) {
      samples.put(perceptual.pixels, v);
      samples.put(linear.pixels, to_linear(v));
    }
  Scene a(perceptual, small_tiles(), Build::Gimp3), b(linear, small_tiles(), Build::Gimp3);

  const RunReport ra = a.run(kNonInteractive), rb = b.run(kNonInteractive);

  ASSERT_TRUE(ra.succeeded() && rb.succeeded()) << ra.failure << rb.failure;
  for (size_t i = 0; i < kColours.size(); ++i)
    EXPECT_NEAR(samples.get(b.drawable().pixels, i * 4 + 3), samples.get(a.drawable().pixels, i * 4 + 3), 1e-5)
        << "pixel " << i;
}

// ---- settings

std::filesystem::path settings_file(const Scene& scene) {
  return std::filesystem::path(const_cast<Scene&>(scene).host().gimp3_directory()) / "plug-in-settings" /
         "GimpProcedureConfigRun-plug-in-nivrel.last";
}
const char kLastParasite[] = "GimpProcedureConfigRun-plug-in-nivrel-last";

TEST_F(Gimp3, InteractiveRunsLeaveTheirSettingsForTheNextLastValuesRun) {
  Scene scene(Build::Gimp3);

  const RunReport non_interactive = scene.run(kNonInteractive);
  ASSERT_TRUE(non_interactive.succeeded()) << non_interactive.failure;
  EXPECT_FALSE(std::filesystem::exists(settings_file(scene)));
  EXPECT_TRUE(scene.image().parasites.empty());

  const RunReport interactive = scene.run(kInteractive);
  ASSERT_TRUE(interactive.succeeded()) << interactive.failure;
  ASSERT_TRUE(std::filesystem::exists(settings_file(scene)));
  std::ifstream file(settings_file(scene));
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("color"), std::string::npos) << text;
  ASSERT_EQ(scene.image().parasites.count(kLastParasite), 1u);
  EXPECT_EQ(scene.image().parasites.at(kLastParasite).flags, 1u);

  const RunReport last = scene.run(kWithLastValues);
  ASSERT_TRUE(last.succeeded()) << last.failure;
  EXPECT_EQ(last.status(), Status::Success);
  const auto asked = last.calls3_to("gimp-image-get-parasite");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().status(), Status::Success);  // the interactive run's parasite is found
  EXPECT_EQ(last.call_count("gimp-image-attach-parasite"), 0u);
}

TEST_F(Gimp3, TheColourMayBeLeftOutOrGiven) {
  Scene left_out(Build::Gimp3), given(Build::Gimp3);

  const RunReport a = left_out.run(left_out.arguments3(kNonInteractive, {left_out.drawable_id()}, std::nullopt));
  const RunReport b = given.run(given.arguments3(kNonInteractive, {given.drawable_id()},
                                                 std::array<uint8_t, 3>{10, 20, 30}));

  for (const RunReport* r : {&a, &b}) {
    ASSERT_TRUE(r->succeeded()) << r->failure << "\n" << r->stderr_text;
    EXPECT_EQ(r->status(), Status::Success) << r->returned_message();
  }
  EXPECT_EQ(left_out.drawable().pixels,
            expected_after_pass(opaque(left_out.original_pixels()), 10, {0, 0, 10, 7}));
  EXPECT_EQ(given.drawable().pixels, left_out.drawable().pixels);
}

// ---- progress

// libgimp passes on an update only if it does not follow the last too
// soon; the last one, 1.0, always goes through.
TEST_F(Gimp3, TheBarMovesOnlyAfterChunksOneElevenTwentyOneAndSoOn) {
  Layout layout;
  layout.width = 7;
  layout.height = 3;
  Scene scene(layout, small_tiles(1, 1), Build::Gimp3);  // 21 chunks of one pixel

  const RunReport report = scene.run(kInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure;
  const std::vector<std::string> lines = progress_lines(report);
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "init Removing color...");
  EXPECT_EQ(lines[1], "update 0.047619");  // 1/21
  EXPECT_EQ(lines.back(), "update 1.000000");
  const std::set<std::string> allowed = {"update 0.047619", "update 0.523810", "update 1.000000"};
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(allowed.count(lines[i]), 1u) << lines[i];

  const RunReport quiet = Scene(layout, small_tiles(1, 1), Build::Gimp3).run(kNonInteractive);
  ASSERT_TRUE(quiet.succeeded()) << quiet.failure;
  EXPECT_TRUE(quiet.progress.empty());
}

// ---- the GIMP 2.10 build and deeper pixels

TEST(Gimp2, IsNeverOfferedADrawableOfMoreThanEightBits) {
  Layout deep;
  deep.encoding = {Precision::U16, Curve::Perceptual};
  Scene scene(deep);

  const RunReport report = scene.run(kInteractive);

  EXPECT_EQ(report.failure, "drawable " + std::to_string(scene.drawable_id()) +
                                " is R'G'B' u16: a GIMP 2.10 plug-in works only on 8-bit perceptual drawables");
  EXPECT_TRUE(report.calls.empty());
  EXPECT_EQ(report.exit.kind, host::ExitStatus::Kind::Running);  // never started
  EXPECT_EQ(scene.drawable().pixels, scene.original_pixels());
  EXPECT_TRUE(scene.image().undo.empty());
}

}  // namespace
}  // namespace behaviour
