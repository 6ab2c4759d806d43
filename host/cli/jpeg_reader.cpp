#include "host/cli/jpeg_reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>

namespace cli {
namespace {

constexpr double kDefaultPixelsPerMm = 72 / 25.4;  // what libvips reports without a resolution
constexpr char kExifHeader[] = "Exif\0\0";
constexpr size_t kExifHeaderSize = 6;
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL
constexpr size_t kXmpHeaderSize = sizeof kXmpHeader;

struct ErrorManager {
  jpeg_error_mgr library;
  std::jmp_buf jump;
  bool warned = false;
};

[[noreturn]] void on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }

void on_message(j_common_ptr info, int level) {
  if (level < 0) reinterpret_cast<ErrorManager*>(info->err)->warned = true;
}

void no_output(j_common_ptr) {}

// What IFD0 of an EXIF block says about the image, as libvips reads it.
struct ExifFacts {
  bool ok = false;  // false: something this reader does not read plainly
  std::optional<int> orientation;
  std::optional<double> x_pixels_per_mm, y_pixels_per_mm;
};

class TiffReader {
 public:
  explicit TiffReader(const std::vector<uint8_t>& tiff) : tiff_(tiff) {}
  bool big_endian() const { return tiff_.size() >= 2 && tiff_[0] == 'M'; }
  bool u16(size_t at, uint32_t& v) const {
    if (at > tiff_.size() || tiff_.size() - at < 2) return false;
    v = big_endian() ? uint32_t(tiff_[at]) << 8 | tiff_[at + 1] : uint32_t(tiff_[at + 1]) << 8 | tiff_[at];
    return true;
  }
  bool u32(size_t at, uint32_t& v) const {
    uint32_t high = 0, low = 0;
    if (!u16(at, big_endian() ? high : low) || !u16(at + 2, big_endian() ? low : high)) return false;
    v = high << 16 | low;
    return true;
  }

 private:
  const std::vector<uint8_t>& tiff_;
};

ExifFacts read_exif(const std::vector<uint8_t>& tiff) {
  ExifFacts facts;
  const TiffReader r(tiff);
  uint32_t magic = 0, ifd = 0, count = 0;
  if (tiff.size() < 8 || !(tiff[0] == tiff[1] && (tiff[0] == 'I' || tiff[0] == 'M'))) return facts;
  if (!r.u16(2, magic) || magic != 42 || !r.u32(4, ifd) || !r.u16(ifd, count) || count == 0 || count > 1000)
    return facts;
  std::optional<double> x, y;
  std::optional<uint32_t> unit;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = size_t{ifd} + 2 + 12 * size_t{i};
    uint32_t tag = 0, type = 0, n = 0, value = 0;
    if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, n) || !r.u32(entry + 8, value))
      return facts;
    const bool wanted = tag == 0x0112 || tag == 0x0128 || tag == 0x011A || tag == 0x011B;
    if (!wanted) continue;
    if (n != 1) return facts;
    if (tag == 0x0112 || tag == 0x0128) {
      uint32_t shorts = 0;
      if (type != 3 || !r.u16(entry + 8, shorts)) return facts;
      if (tag == 0x0112) {
        if (shorts < 1 || shorts > 8) return facts;
        facts.orientation = static_cast<int>(shorts);
      } else {
        if (shorts < 1 || shorts > 3) return facts;
        unit = shorts;
      }
    } else {
      uint32_t numerator = 0, denominator = 0;
      if (type != 5 || !r.u32(value, numerator) || !r.u32(value + 4, denominator) || denominator == 0) return facts;
      (tag == 0x011A ? x : y) = double(numerator) / double(denominator);
    }
  }
  // libvips takes the resolution from EXIF when both numbers are there, in
  // inches unless a unit is named.
  if (x && y) {
    const double per_mm = unit.value_or(2) == 2 ? 25.4 : *unit == 3 ? 10.0 : 1.0;
    facts.x_pixels_per_mm = *x / per_mm;
    facts.y_pixels_per_mm = *y / per_mm;
  }
  facts.ok = true;
  return facts;
}

bool starts_with(const jpeg_saved_marker_ptr marker, const char* header, size_t size) {
  return marker->data_length >= size && std::memcmp(marker->data, header, size) == 0;
}

class Decompress {
 public:
  Decompress() { std::memset(&info_, 0, sizeof info_); }
  ~Decompress() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  Decompress(const Decompress&) = delete;
  Decompress& operator=(const Decompress&) = delete;
  jpeg_decompress_struct& info() { return info_; }
  void created() { created_ = true; }

 private:
  jpeg_decompress_struct info_;
  bool created_ = false;
};

// The steps that can longjmp hold no C++ objects of their own.
bool read_header(jpeg_decompress_struct& info, ErrorManager& errors, const std::vector<uint8_t>& file) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xffff);
  return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
}

// How much of the picture is decoded before its whole canvas is made.
constexpr size_t kFirstRowsBytes = 8 << 20;

// Decodes into `pixels`, rows of `row_bytes`. The canvas (`canvas_bytes`, with room for the alpha the run
// adds) is made only once the first rows decoded without running out of data: a file cut short, claiming
// a large picture, fails before costing what it claims.
bool read_pixels(jpeg_decompress_struct& info, ErrorManager& errors, std::vector<uint8_t>& pixels, size_t row_bytes,
                 size_t canvas_bytes) {
  if (setjmp(errors.jump)) return false;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) return false;
  const size_t height = info.output_height;
  pixels.resize(std::min(height, std::max<size_t>(16, kFirstRowsBytes / row_bytes)) * row_bytes);
  JSAMPROW rows[16];
  while (info.output_scanline < info.output_height) {
    const JDIMENSION first = info.output_scanline;
    if (first * row_bytes == pixels.size()) {
      if (errors.warned) return false;
      pixels.reserve(canvas_bytes);
      pixels.resize(height * row_bytes);
    }
    const int count = std::min<int>(16, static_cast<int>(pixels.size() / row_bytes - first));
    for (int i = 0; i < count; ++i) rows[i] = pixels.data() + (size_t{first} + size_t(i)) * row_bytes;
    if (jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(count)) == 0) return false;
  }
  jpeg_finish_decompress(&info);
  return true;
}

}  // namespace

bool looks_like_jpeg(const std::vector<uint8_t>& file) {
  return file.size() >= 3 && file[0] == 0xff && file[1] == 0xd8 && file[2] == 0xff;
}

std::optional<ReadOutcome> read_plain_jpeg(const std::vector<uint8_t>& file, const ReadOptions& options,
                                           const ProgressFunction& progress) {
  if (!looks_like_jpeg(file)) return std::nullopt;
  Decompress decompress;
  jpeg_decompress_struct& info = decompress.info();
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = on_error;
  errors.library.emit_message = on_message;
  errors.library.output_message = no_output;
  jpeg_create_decompress(&info);
  decompress.created();
  if (!read_header(info, errors, file) || errors.warned) return std::nullopt;
  if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr || info.data_precision != 8)
    return std::nullopt;
  if (info.image_width > uint32_t(kMaxSide) || info.image_height > uint32_t(kMaxSide) ||
      uint64_t{info.image_width} * info.image_height > options.max_pixels)
    return std::nullopt;

  ReadOutcome outcome;
  Picture& picture = outcome.picture.emplace();
  picture.width = static_cast<int>(info.image_width);
  picture.height = static_cast<int>(info.image_height);
  picture.bands = 3;
  picture.format = SampleFormat::U8;
  Metadata& m = picture.metadata;

  // One marker of each kind at most: which of several libvips keeps is its
  // own affair. The resolution is the JFIF density unless EXIF gives one.
  int exif_markers = 0, xmp_markers = 0, profile_markers = 0;
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && starts_with(marker, kExifHeader, kExifHeaderSize)) {
      m.exif.assign(marker->data + kExifHeaderSize, marker->data + marker->data_length);
      ++exif_markers;
    } else if (marker->marker == JPEG_APP0 + 1 && starts_with(marker, kXmpHeader, kXmpHeaderSize)) {
      m.xmp.assign(marker->data + kXmpHeaderSize, marker->data + marker->data_length);
      ++xmp_markers;
    } else if (marker->marker == JPEG_APP0 + 2 && starts_with(marker, "ICC_PROFILE", 12)) {
      ++profile_markers;
    } else if (marker->marker == JPEG_APP0 + 1 || marker->marker == JPEG_APP0 + 2) {
      return std::nullopt;  // another kind of marker, which libvips may read otherwise
    }
  }
  if (exif_markers > 1 || xmp_markers > 1 || profile_markers > 1) return std::nullopt;
  if (profile_markers == 1) {
    JOCTET* profile = nullptr;
    unsigned int length = 0;
    if (!jpeg_read_icc_profile(&info, &profile, &length)) return std::nullopt;
    std::unique_ptr<JOCTET, decltype(&std::free)> owned(profile, &std::free);
    m.icc.assign(profile, profile + length);
  }
  m.x_pixels_per_mm = m.y_pixels_per_mm = kDefaultPixelsPerMm;
  if (info.saw_JFIF_marker && info.density_unit == 1) {
    m.x_pixels_per_mm = info.X_density / 25.4;
    m.y_pixels_per_mm = info.Y_density / 25.4;
  } else if (info.saw_JFIF_marker && info.density_unit == 2) {
    m.x_pixels_per_mm = info.X_density / 10.0;
    m.y_pixels_per_mm = info.Y_density / 10.0;
  }
  if (!m.exif.empty()) {
    const ExifFacts facts = read_exif(m.exif);
    if (!facts.ok) return std::nullopt;
    m.orientation = facts.orientation;
    if (facts.x_pixels_per_mm) {
      m.x_pixels_per_mm = facts.x_pixels_per_mm;
      m.y_pixels_per_mm = facts.y_pixels_per_mm;
    }
  }

  // With room for the alpha channel the run adds in place.
  if (!read_pixels(info, errors, picture.pixels, picture.row_bytes(), size_t{info.image_width} * info.image_height * 4) ||
      errors.warned)
    return std::nullopt;
  if (progress) progress(1.0);
  return outcome;
}

}  // namespace cli
