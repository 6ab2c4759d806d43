// PNG files in and out of nivrel-run, through libpng.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/output_file.h"
#include "host/image.h"

namespace cli {

// Largest image read: bounds the memory the host and plug-in need for it.
constexpr int kMaxPngSide = 1 << 16;
constexpr uint64_t kMaxPngPixels = uint64_t{1} << 28;
constexpr size_t kMaxPngChunkBytes = 8 << 20;        // any one chunk libpng keeps in memory
constexpr size_t kMaxInputBytes = size_t{1} << 30;   // read from a FIFO or device
constexpr uint64_t kMaxDeflateRatio = 1032;          // the most deflate can shrink data

// Pixels as the file holds them, 8 bits a component, rows without padding.
// Palette images become RGB, or RGBA when they have transparency; a tRNS
// colour key becomes an alpha channel. Gamma chunks are not applied.
struct DecodedPng {
  int width = 0;
  int height = 0;
  host::PixelFormat format = host::PixelFormat::Rgb;
  std::vector<uint8_t> pixels;
  bool reduced_from_16_bits = false;  // the file had 16-bit components, scaled to 8
};

struct ReadResult {
  std::optional<DecodedPng> image;  // set on success
  std::string error;                // why not, e.g. "not a PNG file"
};

struct ReadOptions {
  // A FIFO or device must have given all its bytes by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int cancel_fd = -1;  // once readable, the read gives up ("interrupted")
};

// Reads a PNG file, or all of what a FIFO or device gives. Memory follows
// the image: chunks other than the image's own are skipped unread, and a
// file too small to hold the image it claims is refused before its pixels
// are allocated.
ReadResult read_png(const std::string& path, const ReadOptions& options = {});

struct WriteResult {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Encodes an 8-bit RGBA PNG into `output` and commits it; on failure the
// output is left uncommitted, for its owner to discard.
WriteResult write_png(OutputFile& output, const std::vector<uint8_t>& rgba, int width, int height);

// Expands a drawable's pixels to 8-bit RGBA (gray repeated into R, G and B;
// alpha 255 where the format has none).
std::vector<uint8_t> to_rgba(host::PixelFormat format, const std::vector<uint8_t>& pixels);

}  // namespace cli
