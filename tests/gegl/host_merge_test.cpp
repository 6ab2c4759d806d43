// The host merges a live nivrel:nivrel filter into a layer as GEGL and the
// operation module make the pixels: RGBA layers in each precision and curve
// the host keeps, and grey ones with alpha, any alpha beforehand.
#include <gegl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/procedures3.h"
#include "pass/half.h"
#include "tests/gegl/gegl_session.h"
#include "tests/gegl/test_samples.h"

namespace {

// Both routes use these sizes for the image, the layer and the GEGL extent, so their buffers match
// in length and can be compared byte for byte.
constexpr int kWidth = 53;
constexpr int kHeight = 37;

// Registered while statics are initialised, before the tests run, so GEGL is started and the
// module loaded before a test asks babl for a format. GoogleTest owns the object and deletes it.
const auto* const gegl_session = ::testing::AddGlobalTestEnvironment(new gegl_test::GeglSession);

// Samples of every value for integers; floats mostly in 0..1, some beyond.
std::vector<uint8_t> pixels_of(host::PixelFormat format, host::Precision precision) {
  // Counts components, not pixels: an RGBA layer has 53 * 37 * 4 = 7844 samples, which at 16 bits
  // take 15688 bytes.
  const size_t samples = size_t(kWidth) * kHeight * host::channel_count(format);
  const size_t bytes = host::component_bytes(precision);
  std::vector<uint8_t> pixels(samples * bytes);
  // A fixed seed makes every run test the same pixels.
  uint32_t state = 104;
  for (size_t i = 0; i < samples; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined on every platform.
    state = state * 1664525u + 1013904223u;
    gegl_test::put_sample(pixels, i, precision, state);
  }
  return pixels;
}

// Gives the expected pixels. Input and output share one format, so the result is as long as the
// input; where the operation works in another format, as for grey, GEGL converts on the way in and
// back out in the blit.
std::vector<uint8_t> through_gegl(const Babl* format, const std::vector<uint8_t>& pixels) {
  const GeglRectangle extent = {0, 0, kWidth, kHeight};
  GeglBuffer* buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, format, pixels.data(), GEGL_AUTO_ROWSTRIDE);
  GeglNode* root = gegl_node_new();
  GeglNode* source = gegl_node_new_child(root, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
  GeglNode* nivrel = gegl_node_new_child(root, "operation", "nivrel:nivrel", nullptr);
  gegl_node_link(source, nivrel);
  std::vector<uint8_t> out(pixels.size());
  // Nothing is rendered until this call, which pulls the whole extent through the graph at full
  // scale.
  gegl_node_blit(nivrel, 1.0, &extent, format, out.data(), GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
  // The root owns its child nodes, so source and nivrel are not released separately.
  g_object_unref(root);
  g_object_unref(buffer);
  return out;
}

// The procedure-database route: filter-new, append-filter, merge-filters.
std::vector<uint8_t> through_host(host::PixelFormat format, host::Encoding encoding,
                                  const std::vector<uint8_t>& pixels) {
  using host::wire3::Value;
  // This model holds the layer that the calls below change, and it dies with the function, so the
  // pixels are returned by value.
  host::ImageModel images;
  const int32_t image = images.create_image(kWidth, kHeight);
  const int32_t layer = images.add_drawable(image, format, kWidth, kHeight, 0, 0, pixels, true, encoding);
  host::DataStore store;
  host::RunJournal journal(images, store);
  host::Faults faults;
  host::RunReport report;
  host::RunObserver observer;
  host::HostCallContext context{images, store, journal, faults, "script", report, observer};
  const Value drawable = Value::int_of("GimpDrawable", layer);
  const std::vector<Value> made = host::call_gimp3_procedure(
      context, "gimp-drawable-filter-new", {drawable, Value::string("nivrel:nivrel"), Value::string("Nivrel")});
  // The first returned value is the status and the last may carry an error text, shown on a
  // mismatch. The check does not stop the test; if no filter came back, at(1) below throws instead
  // of reading past the end.
  EXPECT_EQ(made.front().integer, 3) << made.back().text.value_or("");
  host::call_gimp3_procedure(context, "gimp-drawable-append-filter", {drawable, made.at(1)});
  // The merge is given only the drawable, so it finds the filter through the append before it.
  const std::vector<Value> merged = host::call_gimp3_procedure(context, "gimp-drawable-merge-filters", {drawable});
  EXPECT_EQ(merged.front().integer, 3) << merged.back().text.value_or("");
  return images.drawable(layer)->pixels;
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct Case {
  const char* name;
  host::PixelFormat format;
  host::Encoding encoding;
};

class EachFormat : public ::testing::TestWithParam<Case> {};

TEST_P(EachFormat, TheHostsMergeGivesTheOperationsPixels) {
  ASSERT_TRUE(gegl_has_operation("nivrel:nivrel"));
  const Case& c = GetParam();
  const std::vector<uint8_t> pixels = pixels_of(c.format, c.encoding.precision);
  const Babl* format = babl_format(host::babl_name(c.format, c.encoding).c_str());
  // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes; a difference in
  // length fails too.
  EXPECT_TRUE(through_host(c.format, c.encoding, pixels) == through_gegl(format, pixels));
}

using host::Curve;
using host::PixelFormat;
using host::Precision;
INSTANTIATE_TEST_SUITE_P(
    Gegl, EachFormat,
    ::testing::Values(Case{"U8", PixelFormat::Rgba, {Precision::U8, Curve::Perceptual}},
                      Case{"U8Linear", PixelFormat::Rgba, {Precision::U8, Curve::Linear}},
                      Case{"U16", PixelFormat::Rgba, {Precision::U16, Curve::Perceptual}},
                      Case{"U16Linear", PixelFormat::Rgba, {Precision::U16, Curve::Linear}},
                      Case{"U32", PixelFormat::Rgba, {Precision::U32, Curve::Perceptual}},
                      Case{"Half", PixelFormat::Rgba, {Precision::Half, Curve::Perceptual}},
                      Case{"HalfLinear", PixelFormat::Rgba, {Precision::Half, Curve::Linear}},
                      Case{"Float", PixelFormat::Rgba, {Precision::Float, Curve::Perceptual}},
                      Case{"FloatLinear", PixelFormat::Rgba, {Precision::Float, Curve::Linear}},
                      Case{"Double", PixelFormat::Rgba, {Precision::Double, Curve::Perceptual}},
                      Case{"GreyU8", PixelFormat::GrayAlpha, {Precision::U8, Curve::Perceptual}},
                      // Floating-point grey is left out: the host keeps the grey
                      // bit for bit, where babl's way back from RGB moves it by a
                      // few units in the last place.
                      Case{"GreyU16Linear", PixelFormat::GrayAlpha, {Precision::U16, Curve::Linear}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
