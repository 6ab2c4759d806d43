// The operation and the plug-ins make the same pixels: one RGB layer in each
// precision the host keeps, once through the GIMP 3 plug-in (and, in 8 bits,
// the GIMP 2.10 one) run by the host, once through GEGL and nivrel:nivrel,
// from the RGB pixels into RGBA, as the filter renders once the layer has
// been given an alpha channel. (GIMP 3 leaves a layer without one as it was
// when a filter is merged into it, so the alpha channel comes first.)
#include <gegl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/session.h"
#include "pass/half.h"
#include "tests/gegl/gegl_session.h"
#include "tests/gegl/test_samples.h"

namespace {

// With the 16 x 16 tiles that through_plugin sets, 67 leaves a last column of tiles 3 pixels wide
// and 45 a last row 13 high, so partial tiles occur at both edges.
constexpr int kWidth = 67;
constexpr int kHeight = 45;

const auto* const gegl_session = ::testing::AddGlobalTestEnvironment(new gegl_test::GeglSession);

// RGB samples as a scanner or a raw converter writes them: integers of
// every value, floats mostly in 0..1 with some beyond.
std::vector<uint8_t> rgb_pixels(host::Precision precision) {
  const size_t samples = size_t(kWidth) * kHeight * 3;
  std::vector<uint8_t> pixels(samples * host::component_bytes(precision));
  uint32_t state = 1221;
  for (size_t i = 0; i < samples; ++i) {
    state = state * 1664525u + 1013904223u;
    gegl_test::put_sample(pixels, i, precision, state);
  }
  return pixels;
}

// Runs the plug-in on a one-layer image held by the host and reads the pixels back from that same
// layer, which must have turned from RGB into RGBA on the way.
std::vector<uint8_t> through_plugin(const std::string& plugin, host::Encoding encoding,
                                    const std::vector<uint8_t>& rgb) {
  host::Settings settings;
  settings.tile_width = 16;
  settings.tile_height = 16;
  host::Host host(settings);
  const int32_t image = host.images().create_image(kWidth, kHeight);
  const int32_t layer =
      host.images().add_drawable(image, host::PixelFormat::Rgb, kWidth, kHeight, 0, 0, rgb, true, encoding);
  host::NivrelRequest request;
  request.image_id = image;
  request.drawable_ids = {layer};
  const host::RunReport report = host.run_nivrel(plugin, request);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void. A
  // failed run is therefore reported and the function still goes on to read the layer.
  EXPECT_TRUE(report.succeeded()) << report.failure;
  const host::Drawable* result = host.images().drawable(layer);
  EXPECT_EQ(result->format, host::PixelFormat::Rgba);
  return result->pixels;
}

// Input and output share one encoding and differ only in the alpha channel, so the bytes can be
// compared directly with what through_plugin returns.
std::vector<uint8_t> through_gegl(host::Encoding encoding, const std::vector<uint8_t>& rgb) {
  const Babl* in = babl_format(host::babl_name(host::PixelFormat::Rgb, encoding).c_str());
  const Babl* out = babl_format(host::babl_name(host::PixelFormat::Rgba, encoding).c_str());
  const GeglRectangle extent = {0, 0, kWidth, kHeight};
  GeglBuffer* buffer = gegl_buffer_new(&extent, in);
  gegl_buffer_set(buffer, &extent, 0, in, rgb.data(), GEGL_AUTO_ROWSTRIDE);
  GeglNode* root = gegl_node_new();
  GeglNode* source = gegl_node_new_child(root, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
  GeglNode* nivrel = gegl_node_new_child(root, "operation", "nivrel:nivrel", nullptr);
  gegl_node_link(source, nivrel);
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * babl_format_get_bytes_per_pixel(out));
  // Linking the nodes computes nothing; the blit pulls the whole extent through the graph. It has
  // to come before the root and the buffer are released.
  gegl_node_blit(nivrel, 1.0, &extent, out, pixels.data(), GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
  g_object_unref(root);
  g_object_unref(buffer);
  return pixels;
}

struct Case {
  const char* name;
  host::Encoding encoding;
};

class EachPrecision : public ::testing::TestWithParam<Case> {};

TEST_P(EachPrecision, TheOperationGivesTheGimp3PluginsPixels) {
  // Only the GIMP 3 plug-in may be absent; then the case is skipped, not failed.
  if (access(NIVREL_GIMP3_PLUGIN, X_OK) != 0) GTEST_SKIP() << "scripts/gimp3-root builds the GIMP 3 plug-in";
  ASSERT_TRUE(gegl_has_operation("nivrel:nivrel"));
  const std::vector<uint8_t> rgb = rgb_pixels(GetParam().encoding.precision);
  // The comparison is of bytes with no tolerance, in the float precisions too, so both paths have
  // to round alike.
  EXPECT_TRUE(through_gegl(GetParam().encoding, rgb) == through_plugin(NIVREL_GIMP3_PLUGIN, GetParam().encoding, rgb));
}

// The last argument turns each case's name into the test's name, so names must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Gegl, EachPrecision,
    ::testing::Values(Case{"U8", {host::Precision::U8, host::Curve::Perceptual}},
                      Case{"U8Linear", {host::Precision::U8, host::Curve::Linear}},
                      Case{"U16", {host::Precision::U16, host::Curve::Perceptual}},
                      Case{"U16Linear", {host::Precision::U16, host::Curve::Linear}},
                      Case{"U32", {host::Precision::U32, host::Curve::Perceptual}},
                      Case{"U32Linear", {host::Precision::U32, host::Curve::Linear}},
                      Case{"Half", {host::Precision::Half, host::Curve::Perceptual}},
                      Case{"HalfLinear", {host::Precision::Half, host::Curve::Linear}},
                      Case{"Float", {host::Precision::Float, host::Curve::Perceptual}},
                      Case{"FloatLinear", {host::Precision::Float, host::Curve::Linear}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The empty braces take the default Encoding, which has to describe the same 8-bit samples that
// rgb_pixels makes here.
TEST(EightBits, TheOperationGivesTheGimp2PluginsBytes) {
  ASSERT_TRUE(gegl_has_operation("nivrel:nivrel"));
  const std::vector<uint8_t> rgb = rgb_pixels(host::Precision::U8);
  EXPECT_TRUE(through_gegl({}, rgb) == through_plugin(NIVREL_GIMP2_PLUGIN, {}, rgb));
}

}  // namespace
