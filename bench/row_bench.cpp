// The row transform beside memcpy of the same bytes: one tile row, a long
// row, and a buffer far larger than the caches.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pass/lightness_pass.h"

namespace {

constexpr int kTileRow = 64;
constexpr int kLongRow = 4096;
constexpr int kLargeBuffer = 48 * 1024 * 1024 / 4;  // pixels in 48 MB

std::vector<uint8_t> sample_pixels(int width) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * 4);
  uint32_t state = 12345;
  for (auto& byte : pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return pixels;
}

// Source and destination of the same size sit at the same page offset, which
// on some CPUs slows copies through 4K aliasing; moving the destination by a
// cache line keeps both benchmarks free of it.
constexpr size_t kDestinationShift = 1024;

void BM_RenderRow(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  std::vector<uint8_t> src = sample_pixels(width), dest_buffer(src.size() + kDestinationShift);
  uint8_t* dest = dest_buffer.data() + kDestinationShift;
  for (auto _ : state) {
    toalpha_render_row(src.data(), dest, width, 4);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  std::vector<uint8_t> src = sample_pixels(width), dest_buffer(src.size() + kDestinationShift);
  uint8_t* dest = dest_buffer.data() + kDestinationShift;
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
