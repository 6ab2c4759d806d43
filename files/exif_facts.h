// What IFD0 of an EXIF block says about the image, as libvips reads it: the
// orientation and the resolution, which libvips takes over the file's own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "files/picture.h"

namespace cli {

struct ExifFacts {
  bool ok = false;  // false: something not read plainly here (the block goes to libvips)
  std::optional<int> orientation;
  std::optional<double> x_pixels_per_mm, y_pixels_per_mm;
};

// `tiff`: the block from its TIFF header on.
ExifFacts exif_facts(const std::vector<uint8_t>& tiff);

// Takes the orientation, and the resolution where it names one, from the
// metadata's EXIF block into the metadata, as libvips does; false (nothing
// taken) when the block is not read plainly here.
bool take_exif_facts(Metadata& m);

// libvips takes an EXIF resolution only in a unit it knows (none, inch or
// centimetre); with any other unit it warns, and refuses a PNG file that
// holds such a block as damaged. This leaves the unit and the resolution it
// is the unit of out of IFD0 (the rest of the block stays as it is) and
// gives the unit; nullopt when the block has no such unit.
std::optional<uint32_t> leave_out_unknown_resolution_unit(std::vector<uint8_t>& tiff);

}  // namespace cli
