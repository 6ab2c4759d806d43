// The operation module driven through the real GEGL, as the editor drives
// it: gegl:buffer-source -> nivrel:nivrel -> gegl:buffer-sink or a blit,
// in every precision and curve, on rectangles that cut tiles, on many
// threads. Only GEGL's generic operations besides ours.
//
//   gegl_module_test MODULE_FOLDER     the module in that folder
//   gegl_module_test -                 the module GEGL finds by itself (installed)
//
// A plain program, so that the build root builds it against its own GEGL
// too. Exits 0 when every check holds.
#include <gegl.h>
#include <gegl-plugin.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pass/babl_pixels.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

constexpr int kWidth = 333;  // cuts GEGL's 128 x 64 tiles
constexpr int kHeight = 201;

// Samples as users' images have them: integers of every value, floats
// mostly in 0..1 with some out of range, and the special values.
std::vector<uint8_t> sample_pixels(const Babl* format, int count) {
  const int components = babl_format_get_n_components(format);
  const int bytes = babl_format_get_bytes_per_pixel(format) / components;
  const Babl* type = babl_format_get_type(format, 0);
  std::vector<uint8_t> pixels(size_t(count) * components * bytes);
  uint32_t state = 20261221;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  const size_t n = size_t(count) * components;
  for (size_t i = 0; i < n; ++i) {
    const double value = (next() >> 8) / double(1 << 24) * 1.5 - 0.25;
    const double special[] = {NAN, INFINITY, -0.0, 1e-40, 2.0, -1.0};
    const double v = i < 6 * size_t(components) && i % components == 0 ? special[i / components] : value;
    if (type == babl_type("float")) {
      const float f = float(v);
      std::memcpy(&pixels[i * 4], &f, 4);
    } else if (type == babl_type("double")) {
      std::memcpy(&pixels[i * 8], &v, 8);
    } else {
      for (int b = 0; b < bytes; ++b) pixels[i * bytes + b] = uint8_t(next() >> 24);
    }
  }
  return pixels;
}

// What the GIMP 3 plug-in makes of the pixels once they are in `work`, the
// layer's RGBA format: its own pixel function, row by row.
std::vector<uint8_t> plugin_result(const Babl* source, const std::vector<uint8_t>& pixels, const Babl* work) {
  const size_t count = size_t(kWidth) * kHeight;
  std::vector<uint8_t> in(count * babl_format_get_bytes_per_pixel(work));
  babl_process(babl_fish(source, work), pixels.data(), in.data(), long(count));
  ToalphaFormat format;
  if (!toalpha_format_prepare(&format, work)) return {};
  std::vector<uint8_t> out(in.size()), scratch(size_t(kWidth) * format.pixel_size);
  for (int y = 0; y < kHeight; ++y) {
    const size_t row = size_t(y) * kWidth * format.pixel_size;
    toalpha_render_pixels(&format, &in[row], &out[row], scratch.data(), kWidth);
  }
  return out;
}

// The buffer through `passes` nivrel:nivrel nodes. A second one gives the
// same pixels as the first, working in place on the first one's buffer as
// GEGL lets a point filter do after another.
struct Graph {
  GeglNode* root = gegl_node_new();
  GeglNode* nivrel = nullptr;  // the last
  Graph(GeglBuffer* buffer, int passes) {
    nivrel = gegl_node_new_child(root, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
    for (int i = 0; i < passes; ++i) {
      GeglNode* next = gegl_node_new_child(root, "operation", "nivrel:nivrel", nullptr);
      gegl_node_link(nivrel, next);
      nivrel = next;
    }
  }
  ~Graph() { g_object_unref(root); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
};

GeglBuffer* buffer_of(const Babl* format, const std::vector<uint8_t>& pixels) {
  const GeglRectangle extent = {0, 0, kWidth, kHeight};
  GeglBuffer* buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, format, pixels.data(), GEGL_AUTO_ROWSTRIDE);
  return buffer;
}

struct Case {
  const char* source;  // the input's format
  const char* work;    // the format the operation answers in
};

// Every precision of a GIMP 3 layer in both curves and the sRGB one, with
// and without alpha, and gray.
const Case cases[] = {
    {"R'G'B'A u8", "R'G'B'A u8"},         {"R'G'B' u8", "R'G'B'A u8"},
    {"RGBA u8", "RGBA u8"},               {"Y'A u8", "R'G'B'A u8"},
    {"R'G'B'A u16", "R'G'B'A u16"},       {"RGBA u16", "RGBA u16"},
    {"RGB u16", "RGBA u16"},              {"R~G~B~A u16", "R~G~B~A u16"},
    {"R'G'B'A u32", "R'G'B'A u32"},       {"RGBA u32", "RGBA u32"},
    {"R'G'B'A half", "R'G'B'A half"},     {"RGBA half", "RGBA half"},
    {"R'G'B'A float", "R'G'B'A float"},   {"RGBA float", "RGBA float"},
    {"R'G'B' float", "R'G'B'A float"},    {"Y float", "RGBA float"},
    {"R'G'B'A double", "R'G'B'A double"}, {"RGBA double", "RGBA double"},
    {"CMYK float", "R'G'B'A float"},
};

// The whole image in `source` through a sink in the operation's own format:
// that format is `work`, and the pixels are the plug-in's.
void check_through_sink(const Babl* source, const Babl* work, int passes, const std::string& name) {
  const std::vector<uint8_t> pixels = sample_pixels(source, kWidth * kHeight);
  const std::vector<uint8_t> expected = plugin_result(source, pixels, work);
  GeglBuffer* input = buffer_of(source, pixels);
  GeglBuffer* output = nullptr;
  {
    Graph graph(input, passes);
    GeglNode* sink = gegl_node_new_child(graph.root, "operation", "gegl:buffer-sink", "buffer", &output, nullptr);
    gegl_node_link(graph.nivrel, sink);
    gegl_node_process(sink);
  }
  g_object_unref(input);
  if (output == nullptr) {
    check(false, name + ": no output");
    return;
  }
  const Babl* format = gegl_buffer_get_format(output);
  check(format == work, name + ": output format " + babl_get_name(format) + " in " +
                            babl_get_name(babl_format_get_space(format)) + ", wanted " + babl_get_name(work));
  std::vector<uint8_t> got(expected.size());
  gegl_buffer_get(output, nullptr, 1.0, work, got.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  check(!expected.empty() && got == expected, name + ": pixels differ from the GIMP 3 plug-in's");
  g_object_unref(output);
}

void check_precisions(int threads, int passes) {
  for (const Case& c : cases)
    check_through_sink(babl_format(c.source), babl_format(c.work), passes,
                       std::string(c.source) + ", " + std::to_string(threads) + " threads, " +
                           std::to_string(passes) + " passes");
}

// A grey layer with a profile of its own, as GIMP 3 has one: a grey space
// describes no RGB, so the operation works in sRGB's.
void check_grey_space() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  std::vector<char> icc;
  if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
    icc.resize(size);
    cmsSaveProfileToMem(profile, icc.data(), &size);
  }
  if (profile) cmsCloseProfile(profile);
  const char* error = nullptr;
  const Babl* grey = icc.empty() ? nullptr
                                 : babl_space_from_icc(icc.data(), int(icc.size()),
                                                       BABL_ICC_INTENT_RELATIVE_COLORIMETRIC, &error);
  check(grey != nullptr && babl_space_is_gray(grey), std::string("no grey space: ") + (error ? error : ""));
  if (grey == nullptr) return;
  for (const char* source : {"Y'A u8", "Y u16"})
    check_through_sink(babl_format_with_space(source, grey),
                       babl_format(std::strcmp(source, "Y u16") == 0 ? "RGBA u16" : "R'G'B'A u8"), 1,
                       std::string(source) + " in a grey space");
}

// 8-bit pixels, rendered rectangle by rectangle as previews ask for them:
// the colour as it was, alpha floor((max + min) / 2) as both plug-ins give,
// nothing outside the image.
void check_rectangles() {
  const Babl* format = babl_format("R'G'B'A u8");
  const std::vector<uint8_t> pixels = sample_pixels(format, kWidth * kHeight);
  GeglBuffer* input = buffer_of(format, pixels);
  Graph graph(input, 1);
  const GeglRectangle rectangles[] = {
      {0, 0, kWidth, kHeight}, {0, 0, 1, 1},    {kWidth - 1, kHeight - 1, 1, 1}, {127, 63, 2, 2},
      {1, 1, 129, 65},         {5, 200, 300, 1}, {332, 3, 1, 190},               {-7, -3, 20, 9},
      {320, 190, 40, 40},
  };
  for (const GeglRectangle& r : rectangles) {
    std::vector<uint8_t> got(size_t(r.width) * r.height * 4, 0x5a);
    gegl_node_blit(graph.nivrel, 1.0, &r, format, got.data(), GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
    bool ok = true;
    for (int y = 0; y < r.height && ok; ++y)
      for (int x = 0; x < r.width && ok; ++x) {
        const int ix = r.x + x, iy = r.y + y;
        const uint8_t* out = &got[(size_t(y) * r.width + x) * 4];
        uint8_t want[4] = {0, 0, 0, 0};
        if (ix >= 0 && iy >= 0 && ix < kWidth && iy < kHeight) {
          const uint8_t* in = &pixels[(size_t(iy) * kWidth + ix) * 4];
          std::memcpy(want, in, 3);
          want[3] = uint8_t((std::max({in[0], in[1], in[2]}) + std::min({in[0], in[1], in[2]})) / 2);
        }
        ok = std::memcmp(out, want, 4) == 0;
      }
    check(ok, "rectangle " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) +
                  "x" + std::to_string(r.height) + ": pixels differ");
  }
  g_object_unref(input);
}

// A preview zoomed out, as GIMP renders one: on GEGL's smaller copies of the
// image (mipmap levels), where each pixel still gets its own colour's
// lightness as alpha.
void check_zoomed_out() {
  const Babl* format = babl_format("R'G'B'A u8");
  const std::vector<uint8_t> pixels = sample_pixels(format, kWidth * kHeight);
  GeglBuffer* input = buffer_of(format, pixels);
  Graph graph(input, 1);
  g_object_set(gegl_config(), "mipmap-rendering", TRUE, nullptr);
  for (double scale : {0.5, 0.25}) {
    const GeglRectangle r = {3, 1, int(kWidth * scale) - 3, int(kHeight * scale) - 1};
    std::vector<uint8_t> got(size_t(r.width) * r.height * 4);
    gegl_node_blit(graph.nivrel, scale, &r, format, got.data(), GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); i += 4) {
      const uint8_t* p = &got[i];
      wrong += p[3] != uint8_t((std::max({p[0], p[1], p[2]}) + std::min({p[0], p[1], p[2]})) / 2);
    }
    check(wrong == 0, "zoomed out to " + std::to_string(scale) + ": " + std::to_string(wrong) +
                          " pixels whose alpha is not their lightness");
  }
  g_object_set(gegl_config(), "mipmap-rendering", FALSE, nullptr);
  g_object_unref(input);
}

// What GIMP 3 reads from the operation's class.
void check_keys() {
  check(gegl_has_operation("nivrel:nivrel"), "nivrel:nivrel is not registered");
  const struct {
    const char* key;
    const char* value;
  } keys[] = {
      {"title", "Nivrel"},
      {"categories", "color"},
      {"needs-alpha", "true"},  // GIMP adds alpha where its dialog merges the filter
      // The menu entry is the GIMP 3 plug-in's live procedure.
      {"gimp:menu-path", nullptr},
      {"gimp:menu-label", nullptr},
  };
  for (const auto& k : keys) {
    const char* value = gegl_operation_get_key("nivrel:nivrel", k.key);
    check(k.value ? value && std::strcmp(value, k.value) == 0 : value == nullptr,
          std::string("key ") + k.key + " is \"" + (value ? value : "(none)") + "\", wanted \"" +
              (k.value ? k.value : "(none)") + "\"");
  }
  const char* description = gegl_operation_get_key("nivrel:nivrel", "description");
  check(description && std::strstr(description, "lightness") && std::strstr(description, "no settings"),
        "the description does not say what the operation does");
  guint n_properties = 0;
  g_free(gegl_operation_list_properties("nivrel:nivrel", &n_properties));
  check(n_properties == 0, "the operation has properties");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gegl_module_test MODULE_FOLDER|-\n");
    return 2;
  }
  gegl_init(nullptr, nullptr);
  if (std::strcmp(argv[1], "-") != 0) gegl_load_module_directory(argv[1]);
  std::printf("GEGL %d.%d.%d, module folder %s\n", GEGL_MAJOR_VERSION, GEGL_MINOR_VERSION, GEGL_MICRO_VERSION,
              argv[1]);
  check_keys();
  if (gegl_has_operation("nivrel:nivrel")) {
    // GEGL's point filters split a large enough rectangle across threads.
    for (int threads : {1, 4, 16}) {
      g_object_set(gegl_config(), "threads", threads, nullptr);
      check_precisions(threads, 1);
      check_precisions(threads, 2);
      check_rectangles();
    }
    check_zoomed_out();
    check_grey_space();
  }
  gegl_exit();
  std::printf("%s\n", failures ? "failed" : "passed");
  return failures ? 1 : 0;
}
