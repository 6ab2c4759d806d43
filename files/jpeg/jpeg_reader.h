// The common JPEG file, 8-bit YCbCr as cameras and editors write it, read
// with libjpeg-turbo directly: libvips reads it with the same library, and
// starting libvips costs a process more time than decoding a photograph.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "files/picture_io.h"

namespace cli {

// True when `file` starts as a JPEG file does.
bool looks_like_jpeg(const std::vector<uint8_t>& file);

// The picture, metadata and notes that the libvips reader would give for the
// JPEG file whose bytes are `file`, or nullopt whenever this reader would not
// give exactly that: not three YCbCr components at 8 bits, an image over the
// size limits, any warning or error from libjpeg, an EXIF block this reader
// cannot read plainly, two EXIF or XMP markers, a colour profile in more than
// one marker. The caller
// then reads the file the other way, which also words any error.
// With `hand_over`, a picture in sequential order larger than its first
// rows is handed over once they are decoded, and the rest go into the feed;
// the reader then returns nullopt.
std::optional<ReadOutcome> read_plain_jpeg(const std::vector<uint8_t>& file, const ReadOptions& options,
                                           const ProgressFunction& progress = {}, const HandOver* hand_over = nullptr);

}  // namespace cli
