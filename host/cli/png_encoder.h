// A PNG encoder that spreads the work over the cores: rows are filtered and
// deflated in independent blocks at once, and the blocks are joined into the
// one zlib stream a PNG file holds (each block primed with the 32 KiB before
// it, ended with a sync flush, the checksums combined), so the output is an
// ordinary PNG any decoder reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli {

struct Metadata;
struct Picture;

// Pixels to encode: rows top to bottom without padding, `channels` samples a
// pixel (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA). 16-bit samples are uint16_t
// in the machine's byte order.
struct PngPixels {
  int width = 0;
  int height = 0;
  int channels = 4;
  int bit_depth = 8;  // 8 or 16
  const void* samples = nullptr;
};

struct PngText {
  std::string keyword;  // 1 to 79 characters of Latin-1, given as UTF-8
  std::string text;     // UTF-8
};

// Ancillary chunks written before the image data.
struct PngMetadata {
  std::vector<uint8_t> icc_profile;          // iCCP, when not empty
  std::string icc_profile_name = "ICC profile";
  std::vector<uint8_t> exif;                 // eXIf: from the TIFF header on; a leading "Exif\0\0" is dropped
  std::string xmp;                           // iTXt "XML:com.adobe.xmp", uncompressed
  std::vector<PngText> texts;                // tEXt when plain ASCII, else iTXt; zTXt/compressed iTXt when long
  uint32_t pixels_per_metre_x = 0;           // pHYs, when both are set
  uint32_t pixels_per_metre_y = 0;
};

enum class PngFilter { Adaptive, None, Sub, Up, Average, Paeth };

// Deflate's match search: run-length finds only repeats of the previous
// pixel's bytes, which after filtering is nearly all a photograph offers, at
// a fraction of the full search's time.
enum class DeflateSearch { RunLength, Full };

struct PngEncodeOptions {
  PngFilter filter = PngFilter::Adaptive;
  DeflateSearch search = DeflateSearch::RunLength;
  int level = 6;                      // zlib level 1-9 (0 stores)
  size_t block_bytes = 0;             // filtered bytes a block aims at (whole rows, at least one); 0: chosen
                                      // so that every thread gets work, 64 KiB to 1 MiB
  unsigned threads = 0;               // 0: one per core
};

struct PngEncodeResult {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Receives the file's bytes in order; false stops the encoding with a write error.
using PngSink = std::function<bool(const uint8_t* data, size_t size)>;

PngEncodeResult encode_png(const PngPixels& pixels, const PngMetadata& metadata, const PngSink& sink,
                           const PngEncodeOptions& options = {});

// The same, into memory.
PngEncodeResult encode_png_to_memory(const PngPixels& pixels, const PngMetadata& metadata,
                                     std::vector<uint8_t>& out, const PngEncodeOptions& options = {});

// A picture as nivrel-run carries it (U8 or U16 samples; F32 is refused)
// with its metadata: ICC profile, EXIF, XMP, texts and resolution.
PngEncodeResult encode_png(const Picture& picture, const PngSink& sink, const PngEncodeOptions& options = {});

PngMetadata png_metadata_of(const Metadata& metadata);

}  // namespace cli
