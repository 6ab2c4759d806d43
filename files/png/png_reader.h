// The common PNG file read without libvips: starting libvips costs a process
// more time than reading a small image, and its decoding runs on one core at
// a fraction of the machine's speed. libpng reads the chunks before the image
// data. RGB and RGBA at 8 or 16 bits: libdeflate inflates the image data in
// one call, or zlib a block of rows at a time into a canvas the run already
// works on, and the rows are unfiltered with SIMD code. Palette, grey, grey
// with alpha, colour-keyed and interlaced files: libpng reads the rows with
// the expansions libvips asks it for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "files/picture_io.h"

namespace cli {

// The picture, metadata and notes that the libvips reader would give for the
// PNG file whose bytes are `file`, or nullopt whenever this reader would not
// give exactly that: a depth it does not take (16-bit interlaced), a grey
// picture with a colour profile (libvips converts through it), an EXIF block
// not read plainly (libvips reads resolution and orientation from
// it), an image over the size limits, any warning or error from libpng, a chunk
// out of order, a chunk's checksum that does not match. The caller then reads the
// file again from its start the other way, which also words any error. Image
// data that is whole but fails its zlib checksum is read as libvips reads it,
// with a note that names the damage (libvips says nothing). The
// bytes of `file` are changed on the way (the image data is gathered in place).
// Like libvips, the reader keeps no metadata that comes after the image data.
// With `hand_over`, an RGB(A) file without interlacing or colour key whose
// image data is not highly compressed is handed over as soon as its canvas
// is made, and inflated a block of rows at a time into the feed; the reader
// then returns nullopt.
std::optional<ReadOutcome> read_plain_png(std::vector<uint8_t>& file, const ReadOptions& options,
                                          const ProgressFunction& progress = {}, const HandOver* hand_over = nullptr);

}  // namespace cli
