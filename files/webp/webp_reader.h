// The common WebP file, one still picture, lossy or lossless, read with
// libwebp directly: libvips reads it with the same library, into a canvas of
// its own that is copied once more, and starting libvips costs a process
// more time than decoding most pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "files/picture_io.h"

namespace cli {

// True when `file` starts as a WebP file does (a RIFF file of WEBP form).
bool looks_like_webp(const std::vector<uint8_t>& file);

// The picture's size from the header in the first bytes of a WebP file
// (`head`, as many as the file has up to 64); nullopt when they do not tell.
std::optional<uint64_t> webp_header_pixels(const uint8_t* head, size_t size);

// The picture, metadata and notes that the libvips reader would give for the
// WebP file whose bytes are `file`, or nullopt whenever this reader would not
// give exactly that: an animation, a file libwebp cannot parse, a colour
// profile for other than RGB, an EXIF block this reader cannot read plainly.
// The caller then reads the file the other way, which also words any error.
// A picture over the size limits, one that `options.admit` refuses, and image
// data that is cut short or damaged are refused here.
// With `hand_over`, a picture larger than its first rows is handed over once
// they are decoded, and the rest go into the feed; the reader then returns
// nullopt.
std::optional<ReadOutcome> read_plain_webp(const std::vector<uint8_t>& file, const ReadOptions& options,
                                           const ProgressFunction& progress = {}, const HandOver* hand_over = nullptr);

}  // namespace cli
