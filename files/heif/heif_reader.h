// The common AVIF or HEIF file, one picture at 8 bits, read with libheif
// directly: libvips reads it with the same library, the same way, and copies
// the decoded picture once more, through tiles of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "files/picture_io.h"

namespace cli {

// True when `file` starts as an ISO base media file does (a "ftyp" box).
bool looks_like_heif(const std::vector<uint8_t>& file);

// The picture, metadata and notes that the libvips reader would give for the
// AVIF or HEIF file whose bytes are `file`, or nullopt whenever this reader
// would not give exactly that: more than one picture, samples wider than 8
// bits, a colour profile for other than RGB, metadata libvips would name
// otherwise, a file libheif cannot read or decode. The caller then reads the
// file the other way, which also words any error. A picture over the size
// limits, or one that `options.admit` refuses, is refused here.
std::optional<ReadOutcome> read_plain_heif(const std::vector<uint8_t>& file, const ReadOptions& options,
                                           const ProgressFunction& progress = {}, const HandOver* hand_over = nullptr);

}  // namespace cli
