// The common PNG file, 8-bit RGB or RGBA, read straight through libpng:
// starting libvips costs a process more time than reading a small image, so
// nivrel-run takes this path first and leaves every other file to libvips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "host/cli/picture.h"

namespace cli {

// Gives up to `size` bytes of the file from where the last call ended; the
// number given, 0 at its end or on an error.
using PngByteSource = std::function<size_t(uint8_t* into, size_t size)>;

// The picture and metadata that the libvips reader would give, or nullopt
// whenever this reader would not give exactly that: another colour type or
// depth, a colour key (tRNS), EXIF (libvips reads resolution and orientation
// from it), an image over the size limits, any warning or error from libpng.
// The caller then reads the file again from its start the other way, which
// also words any error.
std::optional<Picture> read_plain_png(const PngByteSource& source, uint64_t file_size, int max_side,
                                      uint64_t max_pixels, const std::function<void(double)>& progress = {});

}  // namespace cli
