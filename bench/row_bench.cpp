// The row transform beside memcpy of the same bytes: one tile row, a long
// row, and a buffer far larger than the caches; then the rows of every GIMP 3
// precision on a long row.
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

// Samples of `type` from the random bytes; floating-point ones in 0..1, as
// an image holds them.
std::vector<uint8_t> typed_samples(ToalphaSampleType type, size_t count) {
  std::vector<uint8_t> bytes = sample_pixels(static_cast<int>(count * toalpha_sample_size(type) / 4));
  for (size_t i = 0; i < count; i++) {
    const double unit = bytes[i * toalpha_sample_size(type)] / 255.0;
    if (type == TOALPHA_FLOAT) {
      const float v = static_cast<float>(unit);
      std::memcpy(&bytes[i * 4], &v, 4);
    } else if (type == TOALPHA_DOUBLE) {
      std::memcpy(&bytes[i * 8], &unit, 8);
    } else if (type == TOALPHA_HALF) {
      const uint16_t v = static_cast<uint16_t>(0x3800 + (bytes[i * 2] << 2));  // 0.5 .. 1
      std::memcpy(&bytes[i * 2], &v, 2);
    }
  }
  return bytes;
}

// One long row of a GIMP 3 precision, alpha from the pixels themselves.
void BM_PrecisionRow(benchmark::State& state) {
  const auto type = static_cast<ToalphaSampleType>(state.range(0));
  const size_t bytes = static_cast<size_t>(kLongRow) * 4 * toalpha_sample_size(type);
  std::vector<uint8_t> src = typed_samples(type, static_cast<size_t>(kLongRow) * 4),
                       dest_buffer(bytes + kDestinationShift);
  uint8_t* dest = dest_buffer.data() + kDestinationShift;
  for (auto _ : state) {
    toalpha_row(type, src.data(), src.data(), dest, kLongRow);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_PrecisionRow)
    ->ArgName("type")
    ->Arg(TOALPHA_U8)
    ->Arg(TOALPHA_U16)
    ->Arg(TOALPHA_U32)
    ->Arg(TOALPHA_HALF)
    ->Arg(TOALPHA_FLOAT)
    ->Arg(TOALPHA_DOUBLE);
BENCHMARK(BM_RenderRow)->Arg(kTileRow)->Arg(kLongRow)->Arg(kLargeBuffer);
BENCHMARK(BM_Memcpy)->Arg(kTileRow)->Arg(kLongRow)->Arg(kLargeBuffer);

BENCHMARK_MAIN();
