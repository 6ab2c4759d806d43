// A PNG encoder that spreads the work over the cores: rows are filtered and
// deflated in independent blocks at once, and the blocks are joined into the
// one zlib stream a PNG file holds (each block ended with a sync flush, the
// checksums combined), so the output is an ordinary PNG any decoder reads.
// Blocks are cut by the image's size alone, so that the same pixels and
// options give the same bytes at any thread count. With the adaptive filter
// from level 4 on, a block whose sampled rows say so is written unfiltered,
// and one they leave open (or a small one) is deflated both ways, the
// smaller kept; an unfiltered block may be deflated by libdeflate in part,
// its end opened for the next block (deflate_walk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/own_pages.h"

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
  size_t first_row = 0;  // the row `samples` begins with: a band of the image, for encode_png_block
  // When set, a block's rows are read through it one at a time instead (row
  // y's bytes, samples as above, into `out`), so that no band of them is
  // held; `samples` must still be set.
  std::function<void(size_t y, uint8_t* out)> read_row;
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
                                      // from the image's size, 256 KiB to 2 MiB
  unsigned threads = 0;               // 0: one per core
};

struct PngEncodeResult {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// How encode_png cuts the image data into blocks, for pixels of one shape
// and one set of options: a block encoded alone (encode_png_block) is the
// bytes encode_png makes for it.
struct PngBlockPlan {
  bool own_pages = true;  // work buffers in pages of their own (OwnPages), for a large picture
  size_t height = 0;
  size_t row_bytes = 0;  // without the filter byte
  size_t bpp = 0;        // bytes a pixel, at least one
  size_t rows_per_block = 0;
  size_t blocks = 0;
  std::vector<uint8_t> zlib_header;  // the stream's, which the first block begins with

  size_t lead_rows(size_t index) const;       // rows above a block, filtered again for its dictionary
  size_t first_row_read(size_t index) const;  // the first row a block's encoding reads
  size_t end_row(size_t index) const;         // one past a block's last row
};

// One block of image data, encoded.
struct PngBlock {
  PageBytes deflated;             // raw deflate, byte-aligned at the end
  uint32_t adler = 1;             // of this block's filtered bytes
  uint32_t crc = 0;               // of "IDAT" and `deflated`
  size_t filtered_bytes = 0;
  std::string error;
  bool done = false;
  bool in_file = false;  // written already (write_png_block): only adler and filtered_bytes count
};

// The threads encode_png spreads the work over.
unsigned png_threads(const PngEncodeOptions& options);
// "" on success, else why the pixels cannot be encoded.
std::string plan_png_blocks(const PngPixels& pixels, const PngEncodeOptions& options, PngBlockPlan& plan);
// Reads only the rows first_row_read(index) to end_row(index).
PngBlock encode_png_block(const PngPixels& pixels, const PngBlockPlan& plan, const PngEncodeOptions& options,
                          size_t index);

// Encodes blocks one after another as encode_png_block does, keeping its
// buffers and deflate state from one block to the next. `plan` and
// `options` must outlive it.
class PngBlockEncoder {
 public:
  PngBlockEncoder(const PngBlockPlan& plan, const PngEncodeOptions& options);
  ~PngBlockEncoder();
  PngBlockEncoder(const PngBlockEncoder&) = delete;
  PngBlockEncoder& operator=(const PngBlockEncoder&) = delete;
  PngBlock encode(const PngPixels& pixels, size_t index);

 private:
  class Work;
  std::unique_ptr<Work> work_;
};

// Receives the file's bytes in order; false stops the encoding with a write error.
using PngSink = std::function<bool(const uint8_t* data, size_t size)>;

// What comes before the image data: the signature, IHDR and the metadata's chunks.
std::string png_head(const PngPixels& pixels, const PngMetadata& metadata, std::vector<uint8_t>& head);
// Writes a block that is not the image's last as its IDAT chunk, then frees
// its bytes and marks it in_file. False when the sink is.
bool write_png_block(const PngSink& sink, PngBlock& block);

// Blocks of `ready` that are done, encoded before from the same pixels
// with the same options, are written as they are. When the first is
// in_file, the head and every block marked so are in the sink's file
// already, and only what follows them is written.
PngEncodeResult encode_png(const PngPixels& pixels, const PngMetadata& metadata, const PngSink& sink,
                           const PngEncodeOptions& options = {}, std::vector<PngBlock> ready = {});

// The same, into memory.
PngEncodeResult encode_png_to_memory(const PngPixels& pixels, const PngMetadata& metadata,
                                     std::vector<uint8_t>& out, const PngEncodeOptions& options = {});

// A picture as nivrel-run carries it (U8 or U16 samples; F32 is refused)
// with its metadata: ICC profile, EXIF, XMP, texts and resolution.
PngEncodeResult encode_png(const Picture& picture, const PngSink& sink, const PngEncodeOptions& options = {},
                           std::vector<PngBlock> ready = {});
// A U8 or U16 picture's pixels as the encoder takes them.
PngPixels png_pixels_of(const Picture& picture);

PngMetadata png_metadata_of(const Metadata& metadata);

}  // namespace cli
