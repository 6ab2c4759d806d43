// One whole run of the plug-in through the headless host on a 12-megapixel
// RGB image with 64x64 tiles (or TILE x TILE): wall time, where the CPU time goes, and peak
// memory, with tile pixels passed through shared memory and through the pipe
// side by side, for the GIMP 2.10 build and, where it is built, the GIMP 3
// build (the runs alternate, so that a busy machine weighs on all of them).
//
//   host_bench [PLUGIN|""] [RUNS] [TILE]
//
// The plug-in's pixel computation is timed separately, in this process, by
// running the same row transform over an image of the same size; the rest of
// the wall time is the protocol: messages, tile copies, process start.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/elf.h"
#include "host/session.h"
#include "pass/lightness_pass.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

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
bool result_is_right(const std::vector<uint8_t>& rgb, const host::Drawable& layer) {
  if (layer.format != host::PixelFormat::Rgba || layer.pixels.size() != rgb.size() / 3 * 4) return false;
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    const uint8_t* in = &rgb[3 * i];
    const uint8_t* out = &layer.pixels[4 * i];
    const int hi = std::max({in[0], in[1], in[2]}), lo = std::min({in[0], in[1], in[2]});
    if (out[0] != in[0] || out[1] != in[1] || out[2] != in[2] || out[3] != (hi + lo) / 2) return false;
  }
  return true;
}

// Best of `runs` passes of the row transform over a whole RGBA image.
double computation_seconds(const std::vector<uint8_t>& rgb, int runs) {
  std::vector<uint8_t> src(rgb.size() / 3 * 4), dest(src.size());
  for (size_t i = 0; i < rgb.size() / 3; ++i) std::copy_n(&rgb[3 * i], 3, &src[4 * i]);
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    for (int y = 0; y < kHeight; ++y)
      toalpha_render_row(src.data() + size_t(y) * kWidth * 4, dest.data() + size_t(y) * kWidth * 4, kWidth, 4);
    best = std::min(best, since(start));
  }
  volatile uint8_t keep = dest[dest.size() / 2];  // the transform's result is used
  (void)keep;
  return best;
}

struct RunFigures {
  double wall = 0, host_cpu = 0, plugin_cpu = 0;
};

struct Transport {
  const char* name;
  bool shared_memory;
  std::vector<RunFigures> runs;
};

// One run of the plug-in; nullopt (after saying why) when it failed or computed the wrong pixels.
std::optional<RunFigures> run_once(const std::string& plugin, const std::vector<uint8_t>& rgb, bool shared_memory,
                                   int tile) {
  host::Settings settings;
  settings.tile_width = settings.tile_height = tile;
  settings.shared_memory = shared_memory;
  host::Host host(settings);
  const int32_t image = host.images().create_image(kWidth, kHeight);
  const int32_t layer = host.images().add_drawable(image, host::PixelFormat::Rgb, kWidth, kHeight, 0, 0, rgb);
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
  if (!result_is_right(rgb, *host.images().drawable(layer))) {
    std::fprintf(stderr, "host_bench: the run's pixels are wrong\n");
    return std::nullopt;
  }
  return RunFigures{wall, after.host - before.host, after.plugin - before.plugin};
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
  const std::vector<uint8_t> rgb = random_pixels(size_t(kWidth) * kHeight * 3);

  struct Column {
    std::string build;
    std::string plugin;
    Transport transport;
  };
  std::vector<Column> columns;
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
  }
  std::printf("image:    %dx%d RGB (%.1f megapixels), tiles %dx%d, interactive run\n\n", kWidth, kHeight,
              kWidth * kHeight / 1e6, tile, tile);
  std::printf("%-4s %-10s %-14s %10s %12s %15s\n", "run", "build", "tile pixels", "wall (s)", "host CPU (s)",
              "plug-in CPU (s)");

  // The runs alternate, so that a busy machine weighs on every column alike.
  for (int r = 1; r <= runs; ++r)
    for (Column& column : columns) {
      Transport& transport = column.transport;
      const std::optional<RunFigures> figures = run_once(column.plugin, rgb, transport.shared_memory, tile);
      if (!figures) return 1;
      std::printf("%-4d %-10s %-14s %10.3f %12.3f %15.3f\n", r, column.build.c_str(), transport.name, figures->wall,
                  figures->host_cpu, figures->plugin_cpu);
      transport.runs.push_back(*figures);
    }

  const CpuTimes end = cpu_times();  // peaks before the computation's own buffers exist
  const double compute = computation_seconds(rgb, runs);
  std::printf("\n%-30s", "");
  for (const Column& c : columns) std::printf(" %16s", (c.build + ", " + (c.transport.shared_memory ? "shm" : "pipe")).c_str());
  auto row = [&](const char* label, auto value) {
    std::printf("\n%-30s", label);
    for (const Column& c : columns) std::printf(" %16.3f", value(c.transport.runs));
  };
  row("best wall time (s)", [](const std::vector<RunFigures>& r) { return best(r).wall; });
  row("  host CPU in that run (s)", [](const std::vector<RunFigures>& r) { return best(r).host_cpu; });
  row("  plug-in CPU in that run (s)", [](const std::vector<RunFigures>& r) { return best(r).plugin_cpu; });
  row("  protocol and tile copies (s)", [&](const std::vector<RunFigures>& r) { return best(r).wall - compute; });
  row("median wall time (s)", [](const std::vector<RunFigures>& r) { return median(r, &RunFigures::wall); });
  row("median host CPU (s)", [](const std::vector<RunFigures>& r) { return median(r, &RunFigures::host_cpu); });
  row("median plug-in CPU (s)", [](const std::vector<RunFigures>& r) { return median(r, &RunFigures::plugin_cpu); });
  std::printf("\n\npixel computation          %8.3f s  (the 8-bit row transform alone, in this process)\n", compute);
  std::printf("peak memory, host          %8.1f MB  (includes the bench's own copy of the image)\n",
              end.host_peak_kb / 1024.0);
  std::printf("peak memory, plug-in       %8.1f MB  (the largest of all runs, either build)\n",
              end.plugin_peak_kb / 1024.0);
  return 0;
}
