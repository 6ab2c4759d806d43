// The GEGL operation's throughput through GEGL itself, per precision, on a
// 12- and a 48-megapixel image, beside the same work done by the plug-ins
// run through the headless host, in one run:
//
//   gegl_bench [RUNS]        best of RUNS (default 3) for each figure
//
// GEGL: gegl:buffer-source -> nivrel:nivrel -> gegl:write-buffer into a
// buffer of the same format, on all cores (or GEGL_THREADS) and on one. The plug-ins: a whole non-interactive run on an RGB layer of that
// precision (GIMP 2.10: 8-bit only), with nivrel-run's 512 x 512 tiles.
#include <gegl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Size {
  const char* name;
  int width, height;
};

struct Precision {
  const char* babl;        // the layer's format with alpha, as GIMP 3 names it
  const char* babl_rgb;    // without alpha, the plug-ins' input
  host::Encoding encoding;
  bool host_has;           // the host keeps layers of this precision
};

const Precision precisions[] = {
    {"R'G'B'A u8", "R'G'B' u8", {host::Precision::U8, host::Curve::Perceptual}, true},
    {"R'G'B'A u16", "R'G'B' u16", {host::Precision::U16, host::Curve::Perceptual}, true},
    {"R'G'B'A u32", "R'G'B' u32", {host::Precision::U32, host::Curve::Perceptual}, true},
    {"R'G'B'A half", "R'G'B' half", {host::Precision::Half, host::Curve::Perceptual}, true},
    {"R'G'B'A float", "R'G'B' float", {host::Precision::Float, host::Curve::Perceptual}, true},
    {"R'G'B'A double", "R'G'B' double", {}, false},
    {"RGBA u8", "RGB u8", {host::Precision::U8, host::Curve::Linear}, true},
    {"RGBA u16", "RGB u16", {host::Precision::U16, host::Curve::Linear}, true},
    {"RGBA half", "RGB half", {host::Precision::Half, host::Curve::Linear}, true},
    {"RGBA float", "RGB float", {host::Precision::Float, host::Curve::Linear}, true},
};

// Random samples, as stored: floats in 0..1, integers over their range.
std::vector<uint8_t> sample_pixels(const Babl* format, size_t count) {
  const int components = babl_format_get_n_components(format);
  std::vector<double> values(count * components);
  uint32_t state = 20261221;
  for (double& v : values) {
    state = state * 1664525u + 1013904223u;
    v = (state >> 8) / double(1 << 24);
  }
  std::vector<uint8_t> pixels(count * babl_format_get_bytes_per_pixel(format));
  babl_process(babl_fish(babl_format_n(babl_type("double"), components),
                         babl_format_n(babl_format_get_type(format, 0), components)),
               values.data(), pixels.data(), long(count));
  return pixels;
}

// Best of `runs` through a fresh graph each (so that no node's cache
// answers), on `threads` threads; *right says whether the 8-bit pixels are
// the plug-ins' ones.
double gegl_runs(const Precision& p, const Size& size, int runs, int threads, bool* right) {
  const Babl* format = babl_format(p.babl);
  const GeglRectangle extent = {0, 0, size.width, size.height};
  const size_t count = size_t(size.width) * size.height;
  GeglBuffer* input = gegl_buffer_new(&extent, format);
  GeglBuffer* output = gegl_buffer_new(&extent, format);
  {
    std::vector<uint8_t> pixels = sample_pixels(format, count);
    gegl_buffer_set(input, &extent, 0, format, pixels.data(), GEGL_AUTO_ROWSTRIDE);
  }
  g_object_set(gegl_config(), "threads", threads, nullptr);
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    GeglNode* root = gegl_node_new();
    GeglNode* source = gegl_node_new_child(root, "operation", "gegl:buffer-source", "buffer", input, nullptr);
    GeglNode* nivrel = gegl_node_new_child(root, "operation", "nivrel:nivrel", nullptr);
    GeglNode* sink = gegl_node_new_child(root, "operation", "gegl:write-buffer", "buffer", output, nullptr);
    gegl_node_link_many(source, nivrel, sink, nullptr);
    const auto start = Clock::now();
    gegl_node_process(sink);
    best = std::min(best, since(start));
    g_object_unref(root);
  }
  if (std::strcmp(p.babl, "R'G'B'A u8") == 0) {
    // A fast run that computed the wrong thing measures nothing.
    std::vector<uint8_t> in(count * 4), out(count * 4);
    gegl_buffer_get(input, nullptr, 1.0, format, in.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    gegl_buffer_get(output, nullptr, 1.0, format, out.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    for (size_t i = 0; i < count && *right; ++i) {
      const uint8_t* s = &in[4 * i];
      const int alpha = (std::max({s[0], s[1], s[2]}) + std::min({s[0], s[1], s[2]})) / 2;
      *right = std::memcmp(s, &out[4 * i], 3) == 0 && out[4 * i + 3] == alpha;
    }
  }
  g_object_unref(input);
  g_object_unref(output);
  return best;
}

// Best wall time of `runs` whole runs of a plug-in through the host.
std::optional<double> plugin_runs(const std::string& plugin, const Precision& p, const Size& size, int runs) {
  const size_t count = size_t(size.width) * size.height;
  const std::vector<uint8_t> rgb = sample_pixels(babl_format(p.babl_rgb), count);
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    host::Settings settings;
    settings.tile_width = settings.tile_height = 512;
    host::Host host(settings);
    const int32_t image = host.images().create_image(size.width, size.height);
    const int32_t layer = host.images().add_drawable(image, host::PixelFormat::Rgb, size.width, size.height, 0, 0,
                                                     rgb, true, p.encoding);
    host::NivrelRequest request;
    request.image_id = image;
    request.drawable_ids = {layer};
    const auto start = Clock::now();
    const host::RunReport report = host.run_nivrel(plugin, request);
    const double wall = since(start);
    if (!report.succeeded()) {
      std::fprintf(stderr, "gegl_bench: %s on %s: %s\n", plugin.c_str(), p.babl, report.failure.c_str());
      return std::nullopt;
    }
    best = std::min(best, wall);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  gegl_init(nullptr, nullptr);
  gegl_load_module_directory(NIVREL_GEGL_MODULE_DIR);
  if (!gegl_has_operation("nivrel:nivrel")) {
    std::fprintf(stderr, "gegl_bench: no nivrel:nivrel in %s\n", NIVREL_GEGL_MODULE_DIR);
    return 1;
  }
  // All cores unless GEGL_THREADS says otherwise, and a tile cache that
  // holds a 48-megapixel double image twice, as an editor's would: GEGL's
  // default is smaller and would measure its swap file.
  int threads = int(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* wanted = g_getenv("GEGL_THREADS")) threads = std::max(1, std::atoi(wanted));
  g_object_set(gegl_config(), "tile-cache-size", guint64(4) << 30, nullptr);
  const bool gimp3 = access(NIVREL_GIMP3_PLUGIN_PATH, X_OK) == 0;
  std::printf("GEGL %d.%d.%d, nivrel:nivrel on %d threads and on 1; the plug-ins through the host, "
              "512 x 512 tiles; best of %d\n\n",
              GEGL_MAJOR_VERSION, GEGL_MINOR_VERSION, GEGL_MICRO_VERSION, threads, runs);
  std::printf("| image | precision | nivrel:nivrel | MP/s | on 1 thread | GIMP 3 plug-in | GIMP 2.10 plug-in |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");

  const Size sizes[] = {{"12 MP", 4000, 3000}, {"48 MP", 8000, 6000}};
  bool right = true;
  auto seconds = [](std::optional<double> s) {
    char text[32] = "-";
    if (s) std::snprintf(text, sizeof text, "%.3f s", *s);
    return std::string(text);
  };
  for (const Size& size : sizes)
    for (const Precision& p : precisions) {
      const double all = gegl_runs(p, size, runs, threads, &right);
      const double one = gegl_runs(p, size, runs, 1, &right);
      if (!right) {
        std::fprintf(stderr, "gegl_bench: nivrel:nivrel computed wrong pixels\n");
        return 1;
      }
      std::optional<double> gimp3_s, gimp2_s;
      if (gimp3 && p.host_has) gimp3_s = plugin_runs(NIVREL_GIMP3_PLUGIN_PATH, p, size, runs);
      if (std::strcmp(p.babl, "R'G'B'A u8") == 0) gimp2_s = plugin_runs(NIVREL_PLUGIN_PATH, p, size, runs);
      std::printf("| %s | %s | %.3f s | %.0f | %.3f s | %s | %s |\n", size.name, p.babl, all,
                  size.width * double(size.height) / 1e6 / all, one, seconds(gimp3_s).c_str(),
                  seconds(gimp2_s).c_str());
      std::fflush(stdout);
    }
  gegl_exit();
  return 0;
}
