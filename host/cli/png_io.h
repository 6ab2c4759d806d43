// PNG files in and out of nivrel-run, through libpng.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/image.h"

namespace cli {

// Largest image read: bounds the memory the host and plug-in need for it.
constexpr int kMaxPngSide = 1 << 16;
constexpr uint64_t kMaxPngPixels = uint64_t{1} << 28;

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

ReadResult read_png(const std::string& path);

struct WriteResult {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Writes an 8-bit RGBA PNG to a temporary file in the target's folder and
// renames it over `path` only once it is complete and synced; on failure
// `path` is left as it was and the temporary file is gone. A symbolic link
// at `path` is followed, so the file it points to is the one replaced.
WriteResult write_png_atomically(const std::string& path, const std::vector<uint8_t>& rgba, int width,
                                 int height);

// Expands a drawable's pixels to 8-bit RGBA (gray repeated into R, G and B;
// alpha 255 where the format has none).
std::vector<uint8_t> to_rgba(host::PixelFormat format, const std::vector<uint8_t>& pixels);

}  // namespace cli
