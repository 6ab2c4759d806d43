#include "files/png/png_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <climits>
#include <cstdint>

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>
#include <png.h>
#include <zlib.h>

#include "files/exif_facts.h"
#include "files/png/png_unfilter.h"
#include "files/row_sink.h"

namespace cli {
namespace {

constexpr double kDefaultPixelsPerMm = 2.834;  // 72 dpi, what libvips reports without pHYs
constexpr const char* kXmpKeyword = "XML:com.adobe.xmp";
constexpr char kReducedNote[] = "it has 16-bit samples; they were reduced to 8 bits";

struct Reading {
  const std::vector<uint8_t>* file = nullptr;
  size_t offset = 0;  // of the next byte libpng reads
  bool warned = false;
};

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_warning(png_structp png, png_const_charp) { static_cast<Reading*>(png_get_error_ptr(png))->warned = true; }

void read_bytes(png_structp png, png_bytep into, size_t size) {
  auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
  if (size > reading->file->size() - reading->offset) png_error(png, "truncated");
  std::memcpy(into, reading->file->data() + reading->offset, size);
  reading->offset += size;
}

class ReadStruct {
 public:
  explicit ReadStruct(Reading& reading)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, on_error, on_warning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~ReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_;
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The functions that call setjmp hold no C++ objects of their own, so a
// longjmp out of libpng skips no destructor.

bool read_header(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows, png_uint_32 height, int passes, const ProgressFunction* progress) {
  if (setjmp(png_jmpbuf(png))) return false;
  const png_uint_32 step = height / 20 + 1;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, rows[y], nullptr);
      if (*progress && (y % step == 0)) (*progress)((pass + double(y) / height) / passes);
    }
  return true;
}

bool read_end(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

// The eXIf block before the image data, as libvips keeps it: what it says of
// orientation and resolution counts over pHYs. False when it is not read plainly.
bool take_exif(png_structp png, png_infop info, Metadata& m) {
  png_uint_32 length = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &length, &exif) == 0) return true;
  m.exif.assign(exif, exif + length);
  const ExifFacts facts = exif_facts(m.exif);
  if (!facts.ok) return false;
  m.orientation = facts.orientation;
  if (facts.x_pixels_per_mm) {
    m.x_pixels_per_mm = facts.x_pixels_per_mm;
    m.y_pixels_per_mm = facts.y_pixels_per_mm;
  }
  return true;
}

uint32_t big_endian_32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

Metadata metadata_of(png_structp png, png_infop info) {
  Metadata m;
  png_charp name = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  int method = 0;
  if (png_get_iCCP(png, info, &name, &method, &profile, &profile_length))
    m.icc.assign(profile, profile + profile_length);
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, info, &text, &count);
  for (int i = 0; i < count; ++i) {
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
  if (png_get_pHYs(png, info, &x, &y, &unit)) {
    // Without a unit, libvips passes the numbers on as they are.
    const double per_mm = unit == PNG_RESOLUTION_METER ? 1000.0 : 1.0;
    m.x_pixels_per_mm = x / per_mm;
    m.y_pixels_per_mm = y / per_mm;
  }
  return m;
}

// The chunks from `at` (the first IDAT's) on: the image data is gathered in
// place into one zlib stream, which starts at `at` and ends at the returned
// offset; 0 when a chunk is cut short or out of place or its checksum is wrong,
// where libpng would warn or fail. The chunks after the image data must be
// ancillary, with good checksums, up to IEND.
size_t gather_image_data(std::vector<uint8_t>& file, size_t at) {
  uint8_t* bytes = file.data();
  const size_t size = file.size();
  size_t gathered = at;
  bool in_image_data = true;
  for (;;) {
    if (size - at < 12) return 0;
    const uint32_t length = big_endian_32(bytes + at);
    if (length > 0x7fffffffu || size - at - 12 < length) return 0;
    const uint8_t* type = bytes + at + 4;
    const uint32_t crc = big_endian_32(bytes + at + 8 + length);
    if (libdeflate_crc32(0, type, length + 4) != crc) return 0;
    const bool image_data = std::memcmp(type, "IDAT", 4) == 0;
    if (image_data && !in_image_data) return 0;  // image data split by another chunk
    if (image_data) {
      std::memmove(bytes + gathered, type + 4, length);
      gathered += length;
    } else {
      in_image_data = false;
      if (std::memcmp(type, "IEND", 4) == 0) return length == 0 ? gathered : 0;
      if ((type[0] & 0x20) == 0) return 0;  // a critical chunk after the image data
    }
    at += 12 + size_t{length};
  }
}

// 16-bit samples, stored big-endian, in the machine's order, in place.
void swap_samples(uint8_t* bytes, size_t samples) {
  for (size_t i = 0; i < samples; ++i) {
    uint16_t sample;
    std::memcpy(&sample, bytes + 2 * i, 2);
    sample = uint16_t(sample << 8 | sample >> 8);
    std::memcpy(bytes + 2 * i, &sample, 2);
  }
}

// 16-bit big-endian samples to 8 bits, rounded as libvips does it (255 / 65535
// in float, plus a half, then cut), packed in place.
void reduce_samples(uint8_t* bytes, size_t samples) {
  const float scale = float(255.0 / 65535.0);
  for (size_t i = 0; i < samples; ++i) {
    const int sample = bytes[2 * i] << 8 | bytes[2 * i + 1];
    bytes[i] = static_cast<uint8_t>(float(sample) * scale + 0.5f);
  }
}

// The image data inflated and unfiltered, rows packed, in a buffer of at
// least `capacity` bytes; nullopt where the stream is not exactly the rows
// the header promises.
std::optional<host::PixelBytes> decode_image_data(const uint8_t* stream, size_t stream_size, size_t row_bytes,
                                                     size_t height, size_t pixel_bytes, size_t capacity,
                                                     const ProgressFunction& progress) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return std::nullopt;
  const size_t filtered_size = (row_bytes + 1) * height;
  host::PixelBytes rows;
  // Room for the alpha channel the run adds in place, taken by the pages
  // only once it is written.
  rows.reserve(std::max(filtered_size + kUnfilterSlack, capacity));
  rows.resize(filtered_size + kUnfilterSlack);
  std::fill_n(rows.data() + filtered_size, kUnfilterSlack, 0);  // read past the rows: set like all it reads
  size_t used = 0, given = 0;
  if (libdeflate_zlib_decompress_ex(inflater.get(), stream, stream_size, rows.data(), filtered_size, &used,
                                    &given) != LIBDEFLATE_SUCCESS ||
      used != stream_size || given != filtered_size)
    return std::nullopt;
  if (progress) progress(0.6);
  if (!unfilter_rows(rows.data(), row_bytes, height, pixel_bytes)) return std::nullopt;
  rows.resize(row_bytes * height);
  return rows;
}

struct InflateEnd {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// Fills `size` bytes at `out` from the stream; false when it ends or fails first.
bool inflate_exactly(z_stream& z, uint8_t* out, size_t size, bool& ended) {
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  while (z.avail_out > 0) {
    if (ended) return false;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END)
      ended = true;
    else if (status != Z_OK)
      return false;
  }
  return true;
}

constexpr size_t kBlockRows = 16;

// Gives the whole pages between `from` and `to`, bytes read for the last
// time, back to the system, some megabytes at a time; `from` moves on past
// them. A large file's compressed image data need not stay while the rows
// it holds go into the layer beside it.
void let_go_of_read_bytes(const uint8_t*& from, const uint8_t* to) {
  constexpr uintptr_t kAtLeast = uintptr_t{4} << 20;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (end < begin + kAtLeast) return;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);  // advice: a failure changes nothing
  from = reinterpret_cast<const uint8_t*>(end);
}

// As decode_image_data, a block of rows at a time into `feed`, through zlib
// (libdeflate inflates only whole streams): false where the stream is not
// exactly the rows the header promises. 16-bit samples are put in the
// machine's order, or reduced to 8 bits with `reduce`.
bool stream_image_data(const uint8_t* stream, size_t stream_size, size_t row_bytes, size_t height,
                       size_t pixel_bytes, bool wide, bool reduce, RowSink& feed) {
  if (stream_size > UINT_MAX || (row_bytes + 1) * kBlockRows > UINT_MAX) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::unique_ptr<z_stream, InflateEnd> end(&z);
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(stream_size);
  const size_t block_rows = std::min(kBlockRows, height);
  // Two blocks in turn: the last row of one is the row above the next.
  std::vector<uint8_t> blocks[2];
  for (auto& block : blocks) block.resize(block_rows * (row_bytes + 1) + kUnfilterSlack);
  std::vector<uint8_t> converted(wide ? block_rows * row_bytes : 0);
  const uint8_t* prior = nullptr;
  const uint8_t* kept_from = stream;
  bool ended = false;
  for (size_t y = 0, turn = 0; y < height; turn ^= 1) {
    const size_t count = std::min(block_rows, height - y);
    uint8_t* block = blocks[turn].data();
    if (!inflate_exactly(z, block, count * (row_bytes + 1), ended)) return false;
    let_go_of_read_bytes(kept_from, z.next_in);
    if (!unfilter_rows_below(prior, block, row_bytes, count, pixel_bytes)) return false;
    prior = block + (count - 1) * row_bytes;
    const uint8_t* rows = block;
    if (wide) {
      std::memcpy(converted.data(), block, count * row_bytes);
      if (reduce)
        reduce_samples(converted.data(), count * row_bytes / 2);
      else
        swap_samples(converted.data(), count * row_bytes / 2);
      rows = converted.data();
    }
    if (!feed.put(rows, static_cast<int>(count))) return false;
    y += count;
  }
  // The stream ends with the rows, and the image data with the stream.
  if (!ended) {
    uint8_t spare = 0;
    z.next_out = &spare;
    z.avail_out = 1;
    if (inflate(&z, Z_NO_FLUSH) != Z_STREAM_END || z.avail_out != 1) return false;
  }
  return z.avail_in == 0;
}

}  // namespace

std::optional<ReadOutcome> read_plain_png(std::vector<uint8_t>& file, const ReadOptions& options,
                                          const ProgressFunction& progress, const HandOver* hand_over) {
  Reading reading;
  reading.file = &file;
  ReadStruct read(reading);
  if (!read.ok()) return std::nullopt;
  png_set_read_fn(read.png(), &reading, read_bytes);
  if (!read_header(read.png(), read.info()) || reading.warned) return std::nullopt;

  const png_uint_32 width = png_get_image_width(read.png(), read.info());
  const png_uint_32 height = png_get_image_height(read.png(), read.info());
  const int colour = png_get_color_type(read.png(), read.info());
  const int depth = png_get_bit_depth(read.png(), read.info());
  const bool interlaced = png_get_interlace_type(read.png(), read.info()) == PNG_INTERLACE_ADAM7;
  if (depth != 8 && (depth != 16 || interlaced)) return std::nullopt;
  if (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA) return std::nullopt;
  if (png_get_valid(read.png(), read.info(), PNG_INFO_tRNS)) return std::nullopt;
  if (width > uint32_t(kMaxSide) || height > uint32_t(kMaxSide) || uint64_t{width} * height > options.max_pixels)
    return std::nullopt;
  const int bands = colour == PNG_COLOR_TYPE_RGB ? 3 : 4;
  const size_t pixel_bytes = size_t(bands) * size_t(depth / 8);
  const size_t row_bytes = size_t{width} * pixel_bytes;
  if (png_get_rowbytes(read.png(), read.info()) != row_bytes) return std::nullopt;
  // A file too short to hold its rows however well they compress.
  if ((row_bytes + 1) * height > file.size() * kMaxDeflateRatio) return std::nullopt;

  ReadOutcome outcome;
  Picture& picture = outcome.picture.emplace();
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.bands = bands;
  picture.format = SampleFormat::U8;
  picture.metadata = metadata_of(read.png(), read.info());
  if (!take_exif(read.png(), read.info(), picture.metadata)) return std::nullopt;

  if (!interlaced) {
    // libpng stopped right after the first IDAT chunk's length and type.
    if (reading.offset < 8 || std::memcmp(file.data() + reading.offset - 4, "IDAT", 4) != 0) return std::nullopt;
    const size_t start = reading.offset - 8;
    const size_t end = gather_image_data(file, start);
    if (end == 0) return std::nullopt;
    const bool keep_wide = depth == 16 && options.high_precision;
    if (hand_over) {
      const bool reduce = depth == 16 && !keep_wide;
      const size_t canvas_row = reduce ? row_bytes / 2 : row_bytes;
      // Room for the alpha channel the run adds in place. The canvas is not
      // zeroed: its pages are taken as the rows come, while the compressed
      // data they come from is given back.
      picture.pixels.reserve(size_t{width} * height * 4 * (keep_wide ? 2 : 1));
      picture.pixels.resize(canvas_row * height);
      picture.format = keep_wide ? SampleFormat::U16 : SampleFormat::U8;
      if (reduce) outcome.notes.push_back(kReducedNote);
      if (progress) progress(1.0);
      RowSink& feed = (*hand_over)(outcome, 0);
      feed.finish(stream_image_data(file.data() + start, end - start, row_bytes, height, pixel_bytes, depth == 16,
                                    reduce, feed));
      return std::nullopt;
    }
    std::optional<host::PixelBytes> rows =
        decode_image_data(file.data() + start, end - start, row_bytes, height, pixel_bytes,
                          size_t{width} * height * 4 * (keep_wide ? 2 : 1), progress);
    if (!rows) return std::nullopt;
    const size_t samples = size_t{width} * height * size_t(bands);
    if (keep_wide) {
      swap_samples(rows->data(), samples);
      picture.format = SampleFormat::U16;
    } else if (depth == 16) {
      reduce_samples(rows->data(), samples);
      rows->resize(samples);
      outcome.notes.push_back(kReducedNote);
    }
    picture.pixels = std::move(*rows);
  } else {
    std::vector<png_bytep> rows(height);
    picture.pixels.resize(row_bytes * height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture.pixels.data() + y * row_bytes;
    if (!read_rows(read.png(), rows.data(), height, 7, &progress) || reading.warned) return std::nullopt;
    if (!read_end(read.png()) || reading.warned) return std::nullopt;
  }
  if (progress) progress(1.0);
  return outcome;
}

}  // namespace cli
