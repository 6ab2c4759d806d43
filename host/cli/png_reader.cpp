/*
 * Decodes a plain 8-bit RGB or RGBA PNG from a byte source into a Picture, and returns nothing
 * once a step meets something it does not handle. read_plain_png drives libpng in a fixed order:
 * header, limits, pixel rows, then the chunks up to the end. Each of these reads runs in a helper
 * with its own setjmp, so a libpng error comes back as false. Warnings only set a flag in the
 * shared Reading, which is checked after each read.
 */
#include "host/cli/png_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "host/cli/image_io.h"  // kMaxDeflateRatio

namespace cli {
namespace {

constexpr double kDefaultPixelsPerMm = 2.834;  // 72 dpi, what libvips reports without pHYs
constexpr const char* kXmpKeyword = "XML:com.adobe.xmp";

// Reached from the libpng callbacks as both the error pointer and the I/O pointer, so it must
// outlive the ReadStruct that is given it.
struct Reading {
  const PngByteSource* source = nullptr;
  bool warned = false;
};

// Drops the message and lands in the setjmp of the helper now running; libpng does not allow an
// error handler to return.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_warning(png_structp png, png_const_charp) { static_cast<Reading*>(png_get_error_ptr(png))->warned = true; }

// libpng wants exactly `size` bytes, while the source may give fewer: a request for 8 may be met
// by 5 and then 3. A count above `size` is refused too, since subtracting it would wrap.
void read_bytes(png_structp png, png_bytep into, size_t size) {
  auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
  while (size > 0) {
    const size_t got = (*reading->source)(into, size);
    if (got == 0 || got > size) png_error(png, "truncated");
    into += got;
    size -= got;
  }
}

class ReadStruct {
 public:
  explicit ReadStruct(Reading& reading)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, on_error, on_warning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr), end_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~ReadStruct() { png_destroy_read_struct(&png_, &info_, &end_); }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  bool ok() const { return png_ && info_ && end_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }
  png_infop end() const { return end_; }

 private:
  png_structp png_;
  png_infop info_;
  png_infop end_;
};

// The functions that call setjmp hold no C++ objects of their own, so a
// longjmp out of libpng skips no destructor.

bool read_header(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // Must come before the update call; libpng then merges each Adam7 pass into full-width rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows, png_uint_32 height, int passes,
               const std::function<void(double)>* progress) {
  if (setjmp(png_jmpbuf(png))) return false;
  // The + 1 keeps the step from being zero: 100 rows give 6, so 17 reports a pass.
  const png_uint_32 step = height / 20 + 1;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      // Each pass goes over the same row buffers again, as a later pass fills in pixels between
      // those already there.
      png_read_row(png, rows[y], nullptr);
      // Halfway through pass 3 of 7, counted from 0, this reports (3 + 0.5) / 7 = 0.5.
      if (*progress && (y % step == 0)) (*progress)((pass + double(y) / height) / passes);
    }
  return true;
}

bool read_end(png_structp png, png_infop end) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, end);
  return true;
}

bool has_exif(png_structp png, png_infop info) {
  png_uint_32 length = 0;
  png_bytep exif = nullptr;
  return png_get_eXIf_1(png, info, &length, &exif) != 0;
}

}  // namespace

std::optional<Picture> read_plain_png(const PngByteSource& source, uint64_t file_size, int max_side,
                                      uint64_t max_pixels, const std::function<void(double)>& progress) {
  Reading reading;
  reading.source = &source;
  ReadStruct read(reading);
  if (!read.ok()) return std::nullopt;
  png_set_read_fn(read.png(), &reading, read_bytes);
  if (!read_header(read.png(), read.info()) || reading.warned) return std::nullopt;

  const png_uint_32 width = png_get_image_width(read.png(), read.info());
  const png_uint_32 height = png_get_image_height(read.png(), read.info());
  const int colour = png_get_color_type(read.png(), read.info());
  if (png_get_bit_depth(read.png(), read.info()) != 8) return std::nullopt;
  if (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA) return std::nullopt;
  if (png_get_valid(read.png(), read.info(), PNG_INFO_tRNS) || has_exif(read.png(), read.info())) return std::nullopt;
  // Checked before the pixel buffer is allocated; the product is taken in 64 bits so that it
  // cannot wrap.
  if (width > uint32_t(max_side) || height > uint32_t(max_side) || uint64_t{width} * height > max_pixels)
    return std::nullopt;
  const int bands = colour == PNG_COLOR_TYPE_RGB ? 3 : 4;
  // An RGBA row 100 pixels wide takes 400 bytes here, and 401 in the size test below, which counts
  // PNG's filter byte for each row.
  const size_t row_bytes = size_t{width} * size_t(bands);
  if (png_get_rowbytes(read.png(), read.info()) != row_bytes) return std::nullopt;
  // A file too short to hold its rows however well they compress.
  if ((row_bytes + 1) * height > file_size * kMaxDeflateRatio) return std::nullopt;

  Picture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.bands = bands;
  picture.format = SampleFormat::U8;
  std::vector<png_bytep> rows(height);
  picture.pixels.resize(row_bytes * height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture.pixels.data() + y * row_bytes;
  const int passes = png_get_interlace_type(read.png(), read.info()) == PNG_INTERLACE_ADAM7 ? 7 : 1;
  if (!read_rows(read.png(), rows.data(), height, passes, &progress) || reading.warned) return std::nullopt;
  if (!read_end(read.png(), read.end()) || reading.warned) return std::nullopt;

  // Metadata after the pixels is left to the other reader, which knows what it keeps of it.
  png_textp text = nullptr;
  int count = 0;
  if (png_get_text(read.png(), read.end(), &text, &count) > 0 || has_exif(read.png(), read.end()) ||
      png_get_valid(read.png(), read.end(), PNG_INFO_iCCP))
    return std::nullopt;

  Metadata& m = picture.metadata;
  png_charp name = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  int method = 0;
  if (png_get_iCCP(read.png(), read.info(), &name, &method, &profile, &profile_length))
    m.icc.assign(profile, profile + profile_length);
  count = 0;
  png_get_text(read.png(), read.info(), &text, &count);
  for (int i = 0; i < count; ++i) {
    // libpng keeps the length of iTXt text in a field of its own; tEXt and zTXt use text_length.
    const size_t length = text[i].compression >= PNG_ITXT_COMPRESSION_NONE ? text[i].itxt_length : text[i].text_length;
    const std::string value(text[i].text ? text[i].text : "", text[i].text ? length : 0);
    if (std::strcmp(text[i].key, kXmpKeyword) == 0)
      m.xmp.assign(value.begin(), value.end());
    else
      m.text.push_back({text[i].key, value});
  }
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  m.x_pixels_per_mm = m.y_pixels_per_mm = kDefaultPixelsPerMm;
  if (png_get_pHYs(read.png(), read.info(), &x, &y, &unit)) {
    // Without a unit, libvips passes the numbers on as they are.
    const double per_mm = unit == PNG_RESOLUTION_METER ? 1000.0 : 1.0;
    // 2835 pixels per metre become 2.835 per mm.
    m.x_pixels_per_mm = x / per_mm;
    m.y_pixels_per_mm = y / per_mm;
  }
  // Row reports stay below 1, so the end is told here, on success only.
  if (progress) progress(1.0);
  return picture;
}

}  // namespace cli
