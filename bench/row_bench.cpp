// The row transform beside memcpy of the same bytes: one tile row, a long
// row, and a buffer far larger than the caches.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pass/lightness_pass.h"

namespace {

constexpr gint kTileRow = 64;
constexpr gint kLongRow = 4096;
constexpr gint kLargeBuffer = 48 * 1024 * 1024 / 4;  // pixels in 48 MB

std::vector<guchar> sample_pixels(gint width) {
  std::vector<guchar> pixels(static_cast<size_t>(width) * 4);
  guint32 state = 12345;
  for (auto& byte : pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<guchar>(state >> 24);
  }
  return pixels;
}

// Source and destination of the same size sit at the same page offset, which
// on some CPUs slows copies through 4K aliasing; moving the destination by a
// cache line keeps both benchmarks free of it.
constexpr size_t kDestinationShift = 1024;

void BM_RenderRow(benchmark::State& state) {
  const gint width = static_cast<gint>(state.range(0));
  std::vector<guchar> src = sample_pixels(width), dest_buffer(src.size() + kDestinationShift);
  guchar* dest = dest_buffer.data() + kDestinationShift;
  for (auto _ : state) {
    toalpha_render_row(src.data(), dest, width, 4);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const gint width = static_cast<gint>(state.range(0));
  std::vector<guchar> src = sample_pixels(width), dest_buffer(src.size() + kDestinationShift);
  guchar* dest = dest_buffer.data() + kDestinationShift;
  for (auto _ : state) {
    std::memcpy(dest, src.data(), src.size());
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

}  // namespace

BENCHMARK(BM_RenderRow)->Arg(kTileRow)->Arg(kLongRow)->Arg(kLargeBuffer);
BENCHMARK(BM_Memcpy)->Arg(kTileRow)->Arg(kLongRow)->Arg(kLargeBuffer);

BENCHMARK_MAIN();
