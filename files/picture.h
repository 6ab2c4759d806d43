// An image file's content as nivrel-run carries it between reading, the
// filter run and writing: interleaved pixels plus the metadata worth keeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/pixel_bytes.h"

namespace cli {

// The type of one sample. U16 and F32 samples are stored in the machine's
// byte order (not the big-endian order of a PNG file).
enum class SampleFormat { U8, U16, F32 };

int bytes_per_sample(SampleFormat format);

// A PNG-style text entry (tEXt/zTXt/iTXt keyword and its text).
struct TextEntry {
  std::string keyword;
  std::string text;
  bool operator==(const TextEntry& o) const { return keyword == o.keyword && text == o.text; }
};

// Everything besides the pixels that a file may carry and nivrel-run keeps.
// Empty byte strings mean "absent".
struct Metadata {
  std::vector<uint8_t> icc;   // ICC profile, as embedded
  std::vector<uint8_t> exif;  // EXIF block, starting at the TIFF header ("II*\0" or "MM\0*")
  std::vector<uint8_t> xmp;   // XMP packet (UTF-8 XML)
  // Pixels per millimetre; nullopt when the file names no resolution.
  std::optional<double> x_pixels_per_mm;
  std::optional<double> y_pixels_per_mm;
  std::vector<TextEntry> text;  // in file order
  // EXIF orientation 1..8 when the file carries one; pixels are left as stored.
  std::optional<int> orientation;
};

// Pixels row-major, `bands` interleaved samples a pixel, rows without padding.
// bands: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA (alpha always last).
// `linear`: F32 samples are linear light (0..1); U8/U16 are always the
// file's own (usually sRGB-encoded) values.
struct Picture {
  int width = 0;
  int height = 0;
  int bands = 4;
  SampleFormat format = SampleFormat::U8;
  bool linear = false;
  host::PixelBytes pixels;
  Metadata metadata;

  bool has_alpha() const { return bands == 2 || bands == 4; }
  bool is_rgb() const { return bands >= 3; }
  size_t pixel_bytes() const { return static_cast<size_t>(bands) * bytes_per_sample(format); }
  size_t row_bytes() const { return static_cast<size_t>(width) * pixel_bytes(); }
  size_t byte_size() const { return row_bytes() * static_cast<size_t>(height); }
};

inline int bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return 1;
    case SampleFormat::U16: return 2;
    case SampleFormat::F32: return 4;
  }
  return 1;
}

}  // namespace cli
