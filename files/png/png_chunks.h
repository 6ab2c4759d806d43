// A PNG file's chunk list, walked before any reader decodes it: every chunk
// must lie within the file, no ancillary one may claim more than a reader
// keeps, and its metadata (counted decompressed) must fit the bound. Both
// PNG readers then see the file without the chunks left out, and its text
// comes from here, as UTF-8 whatever the chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/input.h"
#include "files/picture.h"

namespace cli {

constexpr size_t kMaxPngChunkBytes = 8 << 20;  // any one ancillary PNG chunk read

struct PngChunkSpan {
  uint64_t offset = 0;  // of its length field
  uint64_t size = 0;    // the whole chunk, length, type and CRC included
};

struct PngScan {
  std::string error;                   // one line: the file cannot be read
  uint32_t width = 0, height = 0;      // as its header claims (0: no header)
  int bit_depth = 0;
  std::vector<TextEntry> text;         // the text entries kept, UTF-8, in file order (not the XMP packet)
  std::vector<PngChunkSpan> left_out;  // chunks no reader may see, in file order
  // The EXIF block mended here (its chunk left out, for the readers would
  // refuse it): the picture's, in place of what they read.
  std::optional<std::vector<uint8_t>> exif;
  std::vector<std::string> notes;      // what was left out, and why
};

// `size`: the file's length; `bound`: the metadata kept, in decompressed bytes.
PngScan scan_png_chunks(const ReadAtFunction& read_at, uint64_t size, size_t bound);

}  // namespace cli
