// Scratch folders and hand-made PNG files for the nivrel-run tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <png.h>

#include "files/image_io.h"

namespace cli_test {

// A fresh folder under $TMPDIR, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const;  // names, sorted
  static std::vector<std::string> entries_of(const std::string& folder);

 private:
  std::string path_;
};

// A PNG exactly as the file stores it: `rows` holds the packed samples
// (16-bit ones big-endian), row after row.
struct PngFixture {
  int width = 0;
  int height = 0;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint8_t> rows;
  std::vector<png_color> palette;
  std::vector<uint8_t> palette_alpha;     // tRNS of a palette image
  std::optional<png_color_16> color_key;  // tRNS of a gray or RGB image
};

// Encodes with libpng's full API, so every colour type and depth can be made.
bool write_png_file(const std::string& path, const PngFixture& fixture);

// A valid 8-bit RGBA PNG of transparent black pixels, made in a moment
// whatever its size (for files whose pixels cost more memory than they are worth).
bool write_blank_png(const std::string& path, int width, int height);

// One PNG chunk, length and CRC included.
std::string png_chunk(const std::string& type, const std::string& data);
// `png` (a whole file) with `chunks` placed right after its header chunk.
std::string with_chunks(const std::string& png, const std::string& chunks);
// A zlib stream of `data`.
std::string zlib_packed(const std::string& data);

std::string read_file(const std::string& path);  // "" when missing
void write_file(const std::string& path, const std::string& bytes);

}  // namespace cli_test

namespace cli_test {

// Starts libvips for the test process (once), as nivrel-run does.
void use_libvips();

// Saves 8-bit pixels through libvips, the saver's options in the name ("x.jpg[Q=95]").
bool save_with_libvips(const cli::Picture& picture, const std::string& target);

// A minimal EXIF block (from the TIFF header on) whose IFD0 holds only an orientation.
std::vector<uint8_t> exif_with_orientation(int orientation);

// An EXIF block's entry for tiff_block: a SHORT (type 3) holds `a`, a
// RATIONAL (type 5) `a` / `b`.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t a, b;
};
// A little-endian TIFF block whose IFD0 holds the given entries.
std::vector<uint8_t> tiff_block(const std::vector<TiffEntry>& entries);

// libvips' built-in sRGB profile; empty if it cannot be had.
std::vector<uint8_t> srgb_profile();

// 8-bit RGB noise, the same for the same seed: it compresses badly.
cli::Picture noise_picture(int width, int height, uint32_t seed);

// 8-bit pixels (`bands` 3 or 4) with edges, gradients and some noise, so
// that chroma sampling shows; the same for the same seed. Alpha falls from
// opaque to half across each row and is 0 in the last quarter of the rows;
// with `alpha_ripple` it also steps down a level or two from row to row.
std::vector<uint8_t> edge_pattern(int width, int height, int bands, uint32_t seed, bool alpha_ripple);

// An early read of `path` once its rows are in; read again without `early`
// when they fail to decode, as nivrel-run does. `handed_over` tells whether
// the picture came back before its last row, `failed_late` whether the
// rows then failed.
cli::ReadOutcome read_early_settled(const std::string& path, cli::ReadOptions options, bool* handed_over = nullptr,
                                    bool* failed_late = nullptr);

// A fast reader's outcome against libvips' for the same file: the same
// error and notes, and a picture equal in size, pixels and metadata.
void expect_same_reading(const cli::ReadOutcome& fast, const cli::ReadOutcome& slow);

}  // namespace cli_test
