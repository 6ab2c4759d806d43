// What a read of an image file is asked and gives back, and the same for
// an encoding: the terms every reader and encoder share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/metadata.h"
#include "files/picture.h"
#include "files/row_sink.h"

namespace cli {

// Largest image read: bounds the memory the host and plug-in need for it.
constexpr int kMaxSide = 1 << 16;
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
constexpr size_t kMaxInputBytes = size_t{1} << 30;  // read from a pipe, FIFO or device
constexpr uint64_t kMaxDeflateRatio = 1032;         // the most deflate can shrink data

// Fraction done, 0..1, of one read or write.
using ProgressFunction = std::function<void(double)>;

struct ReadOptions {
  std::optional<int> page;      // 0-based; nullopt: the first, with a note when there are more
  bool high_precision = false;  // keep 16-bit and float samples (else reduce them to 8 bits)
  // A PNG file of any colour type is read by cli::read_plain_png, a YCbCr JPEG file
  // by cli::read_plain_jpeg, a still WebP file by cli::read_plain_webp and an 8-bit
  // AVIF or HEIF file by cli::read_plain_heif, which give the same picture
  // without starting libvips; false: libvips always.
  bool direct_png = true;
  // A pipe, FIFO or device must have given all its bytes by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int cancel_fd = -1;  // once readable, the read gives up ("interrupted")
  // Larger pictures are refused before their pixels are decoded.
  uint64_t max_pixels = kMaxPixels;
  // Also the loaders libvips counts unsafe for files from untrusted sources
  // (JPEG XL, PPM, SVG, PDF, the ImageMagick bridge for BMP, TGA ...).
  bool untrusted_loaders = false;
  // A pipe, FIFO or device giving more than this is refused (the bytes are held).
  size_t max_input_bytes = kMaxInputBytes;
  // Metadata past this many bytes (decompressed) is left out, with a note.
  size_t max_metadata_bytes = kMaxMetadataBytes;
  // Called once the header has told the picture's size, before its pixels
  // are decoded (it may wait); an answer other than "" refuses the file with it.
  std::function<std::string(uint64_t pixels, int bytes_per_sample)> admit;
  // Set: a regular file that the direct readers take comes back once its
  // header and first rows are in, the rest of its rows still being decoded
  // into the sink this makes (see ReadOutcome::rows).
  MakeRowSink early;
};

// Why a picture of `width` x `height` pixels is refused by the size limits
// in `options`; "" when it is not. Every reader words it so.
inline std::string too_large(uint64_t width, uint64_t height, const ReadOptions& options) {
  if (width <= uint64_t(kMaxSide) && height <= uint64_t(kMaxSide) && width * height <= options.max_pixels) return "";
  return "image too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)";
}

struct ReadOutcome {
  std::optional<Picture> picture;   // RGB or RGBA, set on success
  std::string error;                // one line on failure
  std::vector<std::string> notes;   // what was changed on the way in
  // Set by an early read: the picture's canvas (its pixels' buffer, which
  // has room for an alpha channel) is still being filled. When this says the
  // decoding failed, the file is to be read again without `early`, which
  // gives the outcome a read of it always gives.
  std::shared_ptr<RowSink> rows;
};

// How a direct reader hands its picture over early: called once, on the
// decoder's thread, with the outcome whose canvas holds the first
// `first_rows` rows (the outcome is taken); the rest go into the feed returned.
using HandOver = std::function<RowSink&(ReadOutcome& outcome, int first_rows)>;

struct EncodeOutcome {
  std::vector<uint8_t> bytes;      // the file's content, set on success
  std::string error;               // one line on failure
  std::vector<std::string> notes;  // metadata or precision the format could not take
};

struct EncodeSettings {
  // 1..100: lossy WebP (alpha kept exact), AVIF, HEIF or JPEG XL at this
  // quality; PNG and TIFF stay lossless. nullopt: lossless.
  std::optional<int> quality;
};

}  // namespace cli
