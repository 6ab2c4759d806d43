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
// The rows are all there and well-formed, but not what the file's writer
// made (libvips reads such a file without a word).
constexpr char kChecksumNote[] = "its image data fails its checksum: the file is damaged; its pixels are kept as read";

struct Reading {
  const std::vector<uint8_t>* file = nullptr;
  size_t offset = 0;  // of the next byte libpng reads
  bool warned = false;
  bool checksum_failed = false;  // zlib found the image data's checksum wrong
};

// zlib's word for a wrong checksum, which libpng gives after the chunk's name
// ("IDAT: incorrect data check"), as an error or a warning.
void note_checksum(png_structp png, png_const_charp message) {
  constexpr char kDataCheck[] = "incorrect data check";
  const size_t length = message ? std::strlen(message) : 0, check = sizeof kDataCheck - 1;
  if (length >= check && std::strcmp(message + length - check, kDataCheck) == 0)
    static_cast<Reading*>(png_get_error_ptr(png))->checksum_failed = true;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  note_checksum(png, message);
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  note_checksum(png, message);
  static_cast<Reading*>(png_get_error_ptr(png))->warned = true;
}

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

// The header as the file stores it, before libpng's expansions.
struct Stored {
  int colour = 0;
  int depth = 0;
  int passes = 1;  // 7 with interlacing
  bool colour_key = false;  // a tRNS chunk
};

// Reads the chunks before the image data and sets up the expansions libvips
// asks libpng for: palette to RGB, a colour key (tRNS) to alpha, grey below
// 8 bits to 8 bits. They change only rows read through libpng.
bool read_header(png_structp png, png_infop info, Stored& stored) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  stored.colour = png_get_color_type(png, info);
  stored.depth = png_get_bit_depth(png, info);
  stored.colour_key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (stored.colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (stored.colour_key) png_set_tRNS_to_alpha(png);
  if (stored.colour == PNG_COLOR_TYPE_GRAY && stored.depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  stored.passes = png_set_interlace_handling(png);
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
  return take_exif_facts(m);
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
                                                     const ProgressFunction& progress, bool& checksum_wrong) {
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
  const libdeflate_result inflated = libdeflate_zlib_decompress_ex(inflater.get(), stream, stream_size, rows.data(),
                                                                   filtered_size, &used, &given);
  // The same stream without its two-byte header and four-byte checksum: whole, it is only the checksum.
  checksum_wrong = inflated == LIBDEFLATE_BAD_DATA && stream_size > 6 &&
                   libdeflate_deflate_decompress_ex(inflater.get(), stream + 2, stream_size - 6, rows.data(),
                                                    filtered_size, &used, &given) == LIBDEFLATE_SUCCESS &&
                   (used += 6) == stream_size;
  if ((inflated != LIBDEFLATE_SUCCESS && !checksum_wrong) || used != stream_size || given != filtered_size)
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

// The zlib stream's two-byte header as zlib itself checks it: deflate, a
// window of at most 32 kB, no preset dictionary. The stream is then
// inflated raw, its checksum taken by libdeflate, which is faster.
bool zlib_header_ok(const uint8_t* stream, size_t size) {
  return size >= 2 && (stream[0] & 0x0f) == Z_DEFLATED && (stream[0] >> 4) <= 7 && (stream[1] & 0x20) == 0 &&
         (stream[0] << 8 | stream[1]) % 31 == 0;
}

// As decode_image_data, a block of rows at a time into `feed`, through zlib
// (libdeflate inflates only whole streams): false where the stream is not
// exactly the rows the header promises, or its checksum does not match.
// 16-bit samples are put in the machine's order, or reduced to 8 bits with
// `reduce`.
bool stream_image_data(const uint8_t* stream, size_t stream_size, size_t row_bytes, size_t height,
                       size_t pixel_bytes, bool wide, bool reduce, RowSink& feed, bool& checksum_wrong) {
  if (stream_size > UINT_MAX || (row_bytes + 1) * kBlockRows > UINT_MAX) return false;
  if (!zlib_header_ok(stream, stream_size)) return false;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::unique_ptr<z_stream, InflateEnd> end(&z);
  z.next_in = const_cast<Bytef*>(stream + 2);
  z.avail_in = static_cast<uInt>(stream_size - 2);
  const size_t block_rows = std::min(kBlockRows, height);
  // Two blocks in turn: the last row of one is the row above the next.
  std::vector<uint8_t> blocks[2];
  for (auto& block : blocks) block.resize(block_rows * (row_bytes + 1) + kUnfilterSlack);
  std::vector<uint8_t> converted(wide ? block_rows * row_bytes : 0);
  const uint8_t* prior = nullptr;
  const uint8_t* kept_from = stream;
  uint32_t adler = 1;
  bool ended = false;
  for (size_t y = 0, turn = 0; y < height; turn ^= 1) {
    const size_t count = std::min(block_rows, height - y);
    uint8_t* block = blocks[turn].data();
    if (!inflate_exactly(z, block, count * (row_bytes + 1), ended)) return false;
    adler = libdeflate_adler32(adler, block, count * (row_bytes + 1));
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
  // The deflate data ends with the rows, and the image data with the checksum.
  if (!ended) {
    uint8_t spare = 0;
    z.next_out = &spare;
    z.avail_out = 1;
    if (inflate(&z, Z_NO_FLUSH) != Z_STREAM_END || z.avail_out != 1) return false;
  }
  // After the deflate data: its checksum and nothing more. A wrong checksum
  // alone is told apart from other damage.
  if (z.avail_in != 4) return false;
  checksum_wrong = big_endian_32(z.next_in) != adler;
  return true;
}

// Grey pixels (a grey sample, then alpha if `alpha`) made RGB in place, as
// libvips makes them: the grey sample for each colour. `bytes` has room for
// the result.
void grey_to_rgb(uint8_t* bytes, size_t pixels, bool alpha, size_t sample_bytes) {
  const size_t from_bytes = (alpha ? 2 : 1) * sample_bytes, to_bytes = from_bytes + 2 * sample_bytes;
  // From the last pixel back: each lands at or past where it was read.
  for (size_t i = pixels; i-- > 0;) {
    uint8_t pixel[4];
    std::memcpy(pixel, bytes + i * from_bytes, from_bytes);
    uint8_t* to = bytes + i * to_bytes;
    for (int c = 0; c < 3; ++c) std::memcpy(to + c * sample_bytes, pixel, sample_bytes);
    if (alpha) std::memcpy(to + 3 * sample_bytes, pixel + sample_bytes, sample_bytes);
  }
}

// What the header says and how the rows are taken.
struct Layout {
  png_uint_32 width = 0, height = 0;
  int depth = 8;           // of the samples read: 8 or 16
  int channels = 3;        // of the pixels read: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  bool by_libpng = false;  // palette, grey, colour key or interlacing: the rows through libpng
  size_t pixel_bytes = 0, row_bytes = 0;  // as read
  bool grey() const { return channels < 3; }
  int bands() const { return grey() ? channels + 2 : channels; }
};

// The layout of a file this reader takes, or nullopt: a depth or size it
// leaves to libvips, a grey picture with a colour profile (libvips
// converts through it), a file too short for its rows.
std::optional<Layout> layout_of(png_structp png, png_infop info, const Stored& stored, size_t file_size,
                                const ReadOptions& options) {
  Layout layout;
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.depth = png_get_bit_depth(png, info);
  layout.channels = png_get_channels(png, info);
  const bool interlaced = stored.passes > 1;
  const bool plain_colour = stored.colour == PNG_COLOR_TYPE_RGB || stored.colour == PNG_COLOR_TYPE_RGB_ALPHA;
  layout.by_libpng = interlaced || !plain_colour || stored.colour_key;
  if (layout.depth != 8 && (layout.depth != 16 || interlaced)) return std::nullopt;
  if (layout.channels < 1 || layout.channels > 4) return std::nullopt;
  if (layout.grey() && png_get_valid(png, info, PNG_INFO_iCCP)) return std::nullopt;
  if (layout.width > uint32_t(kMaxSide) || layout.height > uint32_t(kMaxSide) ||
      uint64_t{layout.width} * layout.height > options.max_pixels)
    return std::nullopt;
  layout.pixel_bytes = size_t(layout.channels) * size_t(layout.depth / 8);
  layout.row_bytes = size_t{layout.width} * layout.pixel_bytes;
  if (png_get_rowbytes(png, info) != layout.row_bytes) return std::nullopt;
  // A file too short to hold its rows however well they compress.
  const int stored_channels =
      stored.colour == PNG_COLOR_TYPE_PALETTE ? 1 : layout.channels - (stored.colour_key ? 1 : 0);
  const size_t stored_row_bytes = (size_t{layout.width} * size_t(stored_channels) * size_t(stored.depth) + 7) / 8;
  if ((stored_row_bytes + 1) * layout.height > file_size * kMaxDeflateRatio) return std::nullopt;
  return layout;
}

// The bytes the picture's canvas is made with: room for the alpha channel
// the run adds in place, in the samples the picture keeps.
size_t canvas_capacity(const Layout& layout, bool keep_wide) {
  return size_t{layout.width} * layout.height * 4 * (keep_wide ? 2 : 1);
}

// Rows inflated at once rather than streamed: image data this much smaller
// than its rows (flat masks and graphics) inflates so fast through
// libdeflate that handing the canvas over early, with zlib feeding it, only
// slows the run that waits on it. Photos and detailed artwork (2 to 25) are
// streamed.
constexpr size_t kWholeStreamRatio = 32;

// The image data, past the chunks libpng read, as one zlib stream gathered in
// place: [first, second) of `file`; nullopt where its chunks are not sound.
std::optional<std::pair<size_t, size_t>> image_data_of(std::vector<uint8_t>& file, size_t offset) {
  // libpng stopped right after the first IDAT chunk's length and type.
  if (offset < 8 || std::memcmp(file.data() + offset - 4, "IDAT", 4) != 0) return std::nullopt;
  const size_t start = offset - 8;
  const size_t end = gather_image_data(file, start);
  if (end == 0) return std::nullopt;
  return std::make_pair(start, end);
}

// The rows through libpng's expansions (palette, colour key, grey below 8
// bits, interlacing) into the picture's canvas, then made what libvips
// makes of them: 16-bit samples in the machine's order or reduced, grey made
// RGB. False on any error or warning from libpng.
bool read_through_libpng(png_structp png, const Reading& reading, const Stored& stored, const Layout& layout,
                         bool keep_wide, ReadOutcome& outcome, const ProgressFunction& progress) {
  Picture& picture = *outcome.picture;
  const size_t read_size = layout.row_bytes * layout.height;
  picture.pixels.reserve(std::max(read_size, canvas_capacity(layout, keep_wide)));
  picture.pixels.resize(read_size);
  std::vector<png_bytep> rows(layout.height);
  for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = picture.pixels.data() + y * layout.row_bytes;
  if (!read_rows(png, rows.data(), layout.height, stored.passes, &progress) || reading.warned) return false;
  if (!read_end(png) || reading.warned) return false;
  const size_t pixels = size_t{layout.width} * layout.height;
  const size_t samples = pixels * size_t(layout.channels);
  size_t sample_bytes = 1;
  if (layout.grey()) outcome.notes.push_back("it is grey; it was made RGB for the filter");
  if (layout.depth == 16 && keep_wide) {
    swap_samples(picture.pixels.data(), samples);
    sample_bytes = 2;
  } else if (layout.depth == 16) {
    reduce_samples(picture.pixels.data(), samples);
    outcome.notes.push_back(kReducedNote);
  }
  if (layout.grey()) {
    picture.pixels.resize(pixels * size_t(layout.bands()) * sample_bytes);
    grey_to_rgb(picture.pixels.data(), pixels, layout.channels == 2, sample_bytes);
  } else {
    picture.pixels.resize(samples * sample_bytes);
  }
  return true;
}

// The rows handed over a block at a time into the feed the caller gives
// for the canvas, while the caller goes on; the feed learns how it ended.
void hand_over_rows(const uint8_t* stream, size_t stream_size, const Layout& layout, bool keep_wide,
                    ReadOutcome& outcome, const ProgressFunction& progress, const HandOver& hand_over) {
  Picture& picture = *outcome.picture;
  const bool reduce = layout.depth == 16 && !keep_wide;
  const size_t canvas_row = reduce ? layout.row_bytes / 2 : layout.row_bytes;
  // The canvas is not zeroed: its pages are taken as the rows come, while
  // the compressed data they come from is given back.
  picture.pixels.reserve(canvas_capacity(layout, keep_wide));
  picture.pixels.resize(canvas_row * layout.height);
  if (reduce) outcome.notes.push_back(kReducedNote);
  if (progress) progress(1.0);
  RowSink& feed = hand_over(outcome, 0);
  bool checksum_wrong = false;
  const bool decoded = stream_image_data(stream, stream_size, layout.row_bytes, layout.height, layout.pixel_bytes,
                                         layout.depth == 16, reduce, feed, checksum_wrong);
  feed.finish(decoded, checksum_wrong ? kChecksumNote : "");
}

// The rows inflated whole by libdeflate and unfiltered, into the canvas.
bool read_whole_stream(const uint8_t* stream, size_t stream_size, const Layout& layout, bool keep_wide,
                       ReadOutcome& outcome, const ProgressFunction& progress) {
  bool checksum_wrong = false;
  std::optional<host::PixelBytes> rows =
      decode_image_data(stream, stream_size, layout.row_bytes, layout.height, layout.pixel_bytes,
                        canvas_capacity(layout, keep_wide), progress, checksum_wrong);
  if (!rows) return false;
  if (checksum_wrong) outcome.notes.push_back(kChecksumNote);
  const size_t samples = size_t{layout.width} * layout.height * size_t(layout.channels);
  if (keep_wide) {
    swap_samples(rows->data(), samples);
  } else if (layout.depth == 16) {
    reduce_samples(rows->data(), samples);
    rows->resize(samples);
    outcome.notes.push_back(kReducedNote);
  }
  outcome.picture->pixels = std::move(*rows);
  return true;
}

// read_plain_png, with zlib's check of the image data left out when
// `past_checksum`; `checksum_failed` tells whether rows through libpng failed
// that check (and so were not all read).
std::optional<ReadOutcome> read_png(std::vector<uint8_t>& file, const ReadOptions& options,
                                    const ProgressFunction& progress, const HandOver* hand_over, bool past_checksum,
                                    bool& checksum_failed) {
  Reading reading;
  reading.file = &file;
  ReadStruct read(reading);
  if (!read.ok()) return std::nullopt;
  png_set_read_fn(read.png(), &reading, read_bytes);
  if (past_checksum) png_set_option(read.png(), PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  Stored stored;
  if (!read_header(read.png(), read.info(), stored) || reading.warned) return std::nullopt;
  const std::optional<Layout> layout = layout_of(read.png(), read.info(), stored, file.size(), options);
  if (!layout) return std::nullopt;
  const bool keep_wide = layout->depth == 16 && options.high_precision;

  ReadOutcome outcome;
  Picture& picture = outcome.picture.emplace();
  picture.width = static_cast<int>(layout->width);
  picture.height = static_cast<int>(layout->height);
  picture.bands = layout->bands();
  picture.format = keep_wide ? SampleFormat::U16 : SampleFormat::U8;
  picture.metadata = metadata_of(read.png(), read.info());
  if (!take_exif(read.png(), read.info(), picture.metadata)) return std::nullopt;

  if (layout->by_libpng) {
    if (!read_through_libpng(read.png(), reading, stored, *layout, keep_wide, outcome, progress)) {
      checksum_failed = reading.checksum_failed;
      return std::nullopt;
    }
    if (past_checksum) outcome.notes.push_back(kChecksumNote);
  } else {
    const auto data = image_data_of(file, reading.offset);
    if (!data) return std::nullopt;
    const uint8_t* stream = file.data() + data->first;
    const size_t stream_size = data->second - data->first;
    const bool whole = (layout->row_bytes + 1) * layout->height >= stream_size * kWholeStreamRatio;
    if (hand_over && !whole) {
      hand_over_rows(stream, stream_size, *layout, keep_wide, outcome, progress, *hand_over);
      return std::nullopt;
    }
    if (!read_whole_stream(stream, stream_size, *layout, keep_wide, outcome, progress)) return std::nullopt;
  }
  if (progress) progress(1.0);
  return outcome;
}

}  // namespace

std::optional<ReadOutcome> read_plain_png(std::vector<uint8_t>& file, const ReadOptions& options,
                                          const ProgressFunction& progress, const HandOver* hand_over) {
  bool checksum_failed = false;
  std::optional<ReadOutcome> outcome = read_png(file, options, progress, hand_over, false, checksum_failed);
  // libpng stops at a wrong checksum (the last row not yet made) or warns of
  // it: such rows are read again past the check, as the other ways read
  // them, and named. Any other fault still leaves the file to libvips.
  if (!outcome && checksum_failed) outcome = read_png(file, options, progress, hand_over, true, checksum_failed);
  return outcome;
}

}  // namespace cli
