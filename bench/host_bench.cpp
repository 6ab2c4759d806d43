// Whole runs of the plug-in through the headless host, each build in its
// editor's protocol (GIMP 2.10's pixel regions at 8 bits, its buffers deeper;
// GIMP 3's buffers): an 8-bit RGB image of 12 and of 48 megapixels and a
// 16-bit one of 12, with 64x64 tiles (or TILE x TILE). For each: wall time,
// where the CPU time goes, the calls into the host and the tile messages,
// with tile pixels passed through shared memory and through the pipe side by
// side, for the GIMP 2.10 build and, where it is built, the GIMP 3 build (the
// runs alternate, so that a busy machine weighs on all of them). First, each
// build's start-up: a run on one pixel.
//
//   host_bench [PLUGIN|""] [RUNS] [TILE] [MEGAPIXELS...]
//
// MEGAPIXELS picks the 8-bit sizes (default 12 48). The plug-in's 8-bit pixel
// computation is timed separately, in this process, by running the same row
// transform over an image of the same size; the rest of the wall time is the
// protocol: messages, tile copies, process start.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/elf.h"
#include "host/session.h"
#include "pass/lightness_pass.h"

namespace {

// An image the runs work on: its size and sample depth.
struct Shape {
  int width = 4000, height = 3000;
  bool sixteen_bits = false;
  size_t samples() const { return size_t(width) * height * 3; }
  size_t bytes() const { return samples() * (sixteen_bits ? 2 : 1); }
  host::Encoding encoding() const {
    return {sixteen_bits ? host::Precision::U16 : host::Precision::U8, host::Curve::Perceptual};
  }
};

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> random_pixels(size_t bytes) {
  std::vector<uint8_t> pixels(bytes);
  uint32_t state = 20240601;
  for (auto& byte : pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return pixels;
}

double seconds(timeval t) { return t.tv_sec + t.tv_usec / 1e6; }

struct CpuTimes {
  double host = 0;     // this process, user + system
  double plugin = 0;   // reaped children, user + system
  long host_peak_kb = 0;
  long plugin_peak_kb = 0;
};

CpuTimes cpu_times() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(self.ru_utime) + seconds(self.ru_stime), seconds(children.ru_utime) + seconds(children.ru_stime),
          self.ru_maxrss, children.ru_maxrss};
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Every pixel must come back with its colour and its lightness as alpha;
// a fast run that computed the wrong thing measures nothing.
template <typename Sample>
bool samples_are_right(const std::vector<uint8_t>& rgb_bytes, const std::vector<uint8_t>& rgba_bytes) {
  const size_t count = rgb_bytes.size() / sizeof(Sample) / 3;
  if (rgba_bytes.size() != count * 4 * sizeof(Sample)) return false;
  const Sample* rgb = reinterpret_cast<const Sample*>(rgb_bytes.data());
  const Sample* rgba = reinterpret_cast<const Sample*>(rgba_bytes.data());
  for (size_t i = 0; i < count; ++i) {
    const Sample* in = &rgb[3 * i];
    const Sample* out = &rgba[4 * i];
    const uint32_t hi = std::max({in[0], in[1], in[2]}), lo = std::min({in[0], in[1], in[2]});
    if (out[0] != in[0] || out[1] != in[1] || out[2] != in[2] || out[3] != (hi + lo) / 2) return false;
  }
  return true;
}

bool result_is_right(const std::vector<uint8_t>& rgb, const host::Drawable& layer, const Shape& shape) {
  if (layer.format != host::PixelFormat::Rgba) return false;
  return shape.sixteen_bits ? samples_are_right<uint16_t>(rgb, layer.pixels)
                            : samples_are_right<uint8_t>(rgb, layer.pixels);
}

// Best of `runs` passes of the row transform over a whole RGBA image.
double computation_seconds(const std::vector<uint8_t>& rgb, const Shape& shape, int runs) {
  std::vector<uint8_t> src(rgb.size() / 3 * 4), dest(src.size());
  for (size_t i = 0; i < rgb.size() / 3; ++i) std::copy_n(&rgb[3 * i], 3, &src[4 * i]);
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    for (int y = 0; y < shape.height; ++y)
      toalpha_render_row(src.data() + size_t(y) * shape.width * 4, dest.data() + size_t(y) * shape.width * 4,
                         shape.width, 4);
    best = std::min(best, since(start));
  }
  volatile uint8_t keep = dest[dest.size() / 2];  // the transform's result is used
  (void)keep;
  return best;
}

struct RunFigures {
  double wall = 0, host_cpu = 0, plugin_cpu = 0;
  size_t calls = 0, tile_reads = 0, tile_writes = 0;  // round trips of the protocol
};

struct Transport {
  const char* name;
  bool shared_memory;
  std::vector<RunFigures> runs;
};

// One run of the plug-in; nullopt (after saying why) when it failed or computed the wrong pixels.
std::optional<RunFigures> run_once(const std::string& plugin, const std::vector<uint8_t>& rgb, const Shape& shape,
                                   bool shared_memory, int tile) {
  host::Settings settings;
  settings.tile_width = settings.tile_height = tile;
  settings.shared_memory = shared_memory;
  host::Host host(settings);
  const int32_t image = host.images().create_image(shape.width, shape.height);
  const int32_t layer = host.images().add_drawable(image, host::PixelFormat::Rgb, shape.width, shape.height, 0, 0, rgb,
                                                   true, shape.encoding());
  // Either plug-in, GIMP 2.10 or GIMP 3: the host reads which from the binary.
  host::NivrelRequest request;
  request.run_mode = 0;
  request.image_id = image;
  request.drawable_ids = {layer};
  request.color = std::array<uint8_t, 3>{255, 255, 255};

  const CpuTimes before = cpu_times();
  const auto start = Clock::now();
  host::RunReport report = host.run_nivrel(plugin, request);
  const double wall = since(start);
  const CpuTimes after = cpu_times();

  if (!report.succeeded() || report.status() != host::wire2::Status::Success) {
    std::fprintf(stderr, "host_bench: the run failed: %s\n",
                 report.failure.empty() ? "status is not success" : report.failure.c_str());
    return std::nullopt;
  }
  if (report.used_shared_memory != shared_memory) {
    std::fprintf(stderr, "host_bench: the host could not use shared memory here\n");
    return std::nullopt;
  }
  if (!result_is_right(rgb, *host.images().drawable(layer), shape)) {
    std::fprintf(stderr, "host_bench: the run's pixels are wrong\n");
    return std::nullopt;
  }
  return RunFigures{wall,
                    after.host - before.host,
                    after.plugin - before.plugin,
                    report.calls.size() + report.calls3.size() + report.omitted.calls,
                    report.tiles_read.size() + report.omitted.tiles_read,
                    report.tiles_written.size() + report.omitted.tiles_written};
}

// The run with the lowest wall time.
RunFigures best(const std::vector<RunFigures>& runs) {
  return *std::min_element(runs.begin(), runs.end(),
                           [](const RunFigures& a, const RunFigures& b) { return a.wall < b.wall; });
}

template <class Field>
double median(std::vector<RunFigures> runs, Field field) {
  std::sort(runs.begin(), runs.end(), [&](const RunFigures& a, const RunFigures& b) { return a.*field < b.*field; });
  const size_t n = runs.size();
  return n % 2 ? runs[n / 2].*field : (runs[n / 2 - 1].*field + runs[n / 2].*field) / 2;
}

struct Column {
  std::string build;
  std::string plugin;
  Transport transport;
};

// Runs every column `runs` times on one image and prints the figures; false
// when a run failed.
bool measure(std::vector<Column> columns, const Shape& shape, int runs, int tile, bool with_computation) {
  const std::vector<uint8_t> rgb = random_pixels(shape.bytes());
  std::printf("\nimage:    %dx%d RGB, %d bits (%.1f megapixels), tiles %dx%d, interactive run\n\n", shape.width,
              shape.height, shape.sixteen_bits ? 16 : 8, shape.width * double(shape.height) / 1e6, tile, tile);
  std::printf("%-4s %-10s %-14s %10s %12s %15s %8s %8s %8s\n", "run", "build", "tile pixels", "wall (s)",
              "host CPU (s)", "plug-in CPU (s)", "calls", "reads", "writes");

  // The runs alternate, so that a busy machine weighs on every column alike.
  for (int r = 1; r <= runs; ++r)
    for (Column& column : columns) {
      Transport& transport = column.transport;
      const std::optional<RunFigures> figures = run_once(column.plugin, rgb, shape, transport.shared_memory, tile);
      if (!figures) return false;
      std::printf("%-4d %-10s %-14s %10.3f %12.3f %15.3f %8zu %8zu %8zu\n", r, column.build.c_str(), transport.name,
                  figures->wall, figures->host_cpu, figures->plugin_cpu, figures->calls, figures->tile_reads,
                  figures->tile_writes);
      transport.runs.push_back(*figures);
    }

  const double compute = with_computation ? computation_seconds(rgb, shape, runs) : 0;
  std::printf("\n%-30s", "");
  for (const Column& c : columns) std::printf(" %16s", (c.build + ", " + (c.transport.shared_memory ? "shm" : "pipe")).c_str());
  auto row = [&](const char* label, auto value) {
    std::printf("\n%-30s", label);
    for (const Column& c : columns) std::printf(" %16.3f", double(value(c.transport.runs)));
  };
  row("best wall time (s)", [](const std::vector<RunFigures>& r) { return best(r).wall; });
  row("  host CPU in that run (s)", [](const std::vector<RunFigures>& r) { return best(r).host_cpu; });
  row("  plug-in CPU in that run (s)", [](const std::vector<RunFigures>& r) { return best(r).plugin_cpu; });
  if (with_computation)
    row("  protocol and tile copies (s)", [&](const std::vector<RunFigures>& r) { return best(r).wall - compute; });
  row("median wall time (s)", [](const std::vector<RunFigures>& r) { return median(r, &RunFigures::wall); });
  row("median host CPU (s)", [](const std::vector<RunFigures>& r) { return median(r, &RunFigures::host_cpu); });
  row("median plug-in CPU (s)", [](const std::vector<RunFigures>& r) { return median(r, &RunFigures::plugin_cpu); });
  row("calls into the host", [](const std::vector<RunFigures>& r) { return r.front().calls; });
  row("tile reads", [](const std::vector<RunFigures>& r) { return r.front().tile_reads; });
  row("tile writes", [](const std::vector<RunFigures>& r) { return r.front().tile_writes; });
  if (with_computation)
    std::printf("\n\npixel computation          %8.3f s  (the 8-bit row transform alone, in this process)", compute);
  std::printf("\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Both builds side by side unless one plug-in is named; the GIMP 3 one where it is built.
  std::vector<std::string> plugins;
  if (argc > 1 && argv[1][0]) {
    plugins = {argv[1]};
  } else {
    plugins = {NIVREL_PLUGIN_PATH};
    if (access(NIVREL_GIMP3_PLUGIN_PATH, X_OK) == 0) plugins.push_back(NIVREL_GIMP3_PLUGIN_PATH);
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int tile = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 4096) : 64;
  std::vector<int> megapixels;
  for (int i = 4; i < argc; ++i) megapixels.push_back(std::clamp(std::atoi(argv[i]), 1, 192));
  if (megapixels.empty()) megapixels = {12, 48};

  std::vector<Column> columns, shared_only;
  for (const std::string& plugin : plugins) {
    std::string build = "?";
    try {
      build = host::name_of(host::inspect_plugin(plugin).protocol);
    } catch (const host::ElfError& error) {
      std::fprintf(stderr, "host_bench: %s\n", error.what());
      return 1;
    }
    std::printf("plug-in:  %s (%s)\n", plugin.c_str(), build.c_str());
    columns.push_back({build, plugin, {"shared memory", true, {}}});
    columns.push_back({build, plugin, {"pipe", false, {}}});
    shared_only.push_back({build, plugin, {"shared memory", true, {}}});
  }

  // Start-up: what every run pays before its pixels.
  if (!measure(shared_only, Shape{1, 1, false}, std::max(runs, 5), tile, false)) return 1;
  // 8-bit images of each size, 4:3; then 16 bits on 12 megapixels.
  for (int mp : megapixels) {
    const int height = int(std::lround(std::sqrt(mp * 1e6 * 3 / 4)));
    if (!measure(columns, Shape{height * 4 / 3, height, false}, runs, tile, true)) return 1;
  }
  if (!measure(columns, Shape{4000, 3000, true}, runs, tile, false)) return 1;

  const CpuTimes end = cpu_times();
  std::printf("\npeak memory, host          %8.1f MB  (includes the bench's own copies of the images)\n",
              end.host_peak_kb / 1024.0);
  std::printf("peak memory, plug-in       %8.1f MB  (the largest of all runs, either build)\n",
              end.plugin_peak_kb / 1024.0);
  return 0;
}
