#include "files/jpeg/jpeg_reader.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>

#include "files/exif_facts.h"
#include "files/jpeg/jpeg_coefficients.h"
#include "files/row_sink.h"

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
  // Creates the decompressor, its errors going to `errors` and its warnings to `emit_message`.
  void create(ErrorManager& errors, void (*emit_message)(j_common_ptr, int) = on_message) {
    info_.err = jpeg_std_error(&errors.library);
    errors.library.error_exit = on_error;
    errors.library.emit_message = emit_message;
    errors.library.output_message = no_output;
    jpeg_create_decompress(&info_);
    created_ = true;
  }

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

// The scans of a progressive file fall into chains, one for each component's AC coefficients (the scans
// of the DC coefficients, small, go with the first): a scan reads and changes only its own coefficients,
// so the chains can be decoded at once, each by a decoder of its own given the file with only its scans,
// all of them into the first decoder's coefficient buffers. The first then gives the pixels as a single
// decoder would: the same coefficients through the same transform.
struct Span {
  const uint8_t* data;
  size_t size;
};
using ScanChains = std::array<std::vector<Span>, 3>;

// libjpeg's source of a chain: the spans of the file one after another.
class SpanSource {
 public:
  SpanSource(jpeg_decompress_struct& info, const std::vector<Span>& spans) : spans_(&spans) {
    source_.next_input_byte = nullptr;
    source_.bytes_in_buffer = 0;
    source_.init_source = [](j_decompress_ptr) {};
    source_.fill_input_buffer = &SpanSource::fill;
    source_.skip_input_data = &SpanSource::skip;
    source_.resync_to_restart = jpeg_resync_to_restart;
    source_.term_source = [](j_decompress_ptr) {};
    info.src = &source_;
  }
  SpanSource(const SpanSource&) = delete;
  SpanSource& operator=(const SpanSource&) = delete;

 private:
  static SpanSource& of(j_decompress_ptr info) { return *reinterpret_cast<SpanSource*>(info->src); }
  // Past the last span, an end marker and a warning, as libjpeg's own memory source gives.
  static boolean fill(j_decompress_ptr info) {
    static const JOCTET kEnd[] = {0xff, JPEG_EOI};
    SpanSource& self = of(info);
    if (self.next_ < self.spans_->size()) {
      self.source_.next_input_byte = (*self.spans_)[self.next_].data;
      self.source_.bytes_in_buffer = (*self.spans_)[self.next_].size;
      ++self.next_;
    } else {
      WARNMS(info, JWRN_JPEG_EOF);
      self.source_.next_input_byte = kEnd;
      self.source_.bytes_in_buffer = 2;
    }
    return TRUE;
  }
  static void skip(j_decompress_ptr info, long bytes) {
    SpanSource& self = of(info);
    while (bytes > 0 && size_t(bytes) > self.source_.bytes_in_buffer) {
      bytes -= long(self.source_.bytes_in_buffer);
      fill(info);
    }
    if (bytes > 0) {
      self.source_.next_input_byte += bytes;
      self.source_.bytes_in_buffer -= size_t(bytes);
    }
  }

  jpeg_source_mgr source_;  // first: libjpeg's pointer to it is this object's
  const std::vector<Span>* spans_;
  size_t next_ = 0;
};

uint16_t big_endian_16(const uint8_t* at) { return uint16_t(at[0] << 8 | at[1]); }

// The file as three chains, each a file of the frame, its tables and that chain's scans; nullopt unless the
// file is plainly one that the chains decode as a whole: Huffman-coded, in progressive order, three
// components, every coefficient of every component brought to full precision in the order the format
// asks for (libjpeg would warn otherwise), and no marker other than those of tables and scans that would
// need to be read. With every coefficient complete, the single decoder would not smooth the blocks either.
std::optional<ScanChains> scan_chains(const std::vector<uint8_t>& file, const jpeg_decompress_struct& info) {
  if (!info.progressive_mode || info.arith_code || info.num_components != 3) return std::nullopt;
  struct Segment {
    size_t begin, end;
    int chain;  // -1: in every chain
  };
  std::vector<Segment> segments;
  int bits[3][DCTSIZE2];  // the precision each coefficient is known to so far, -1 before its first scan
  for (auto& component : bits) std::fill(std::begin(component), std::end(component), -1);
  size_t at = 2;
  for (;;) {
    if (at >= file.size() || file[at] != 0xff) return std::nullopt;
    const size_t begin = at;
    while (at < file.size() && file[at] == 0xff) ++at;  // fill bytes
    if (at >= file.size()) return std::nullopt;
    const uint8_t marker = file[at++];
    if (marker == 0xd9) break;  // the end
    if (at + 2 > file.size()) return std::nullopt;
    const size_t end = at + big_endian_16(&file[at]);
    if (end > file.size() || end < at + 2) return std::nullopt;
    const uint8_t* header = &file[at + 2];
    const size_t header_size = end - at - 2;
    at = end;
    if (marker == 0xda) {  // a scan: its header, then coded data up to the next marker other than a restart
      while (at + 1 < file.size() && !(file[at] == 0xff && file[at + 1] != 0 && (file[at + 1] & 0xf8) != 0xd0))
        ++at;
      if (header_size < 1) return std::nullopt;
      const int count = header[0];
      if (count < 1 || count > 3 || header_size != size_t(4 + 2 * count)) return std::nullopt;
      const int first = header[1 + 2 * count], last = header[2 + 2 * count];
      const int high = header[3 + 2 * count] >> 4, low = header[3 + 2 * count] & 15;
      const bool dc = first == 0;
      if ((dc && last != 0) || (!dc && (count != 1 || last < first || last >= DCTSIZE2))) return std::nullopt;
      if (low > 13 || (high != 0 && low != high - 1)) return std::nullopt;
      int chain = 0;
      for (int i = 0; i < count; ++i) {
        int c = 0;
        while (c < 3 && info.comp_info[c].component_id != header[1 + 2 * i]) ++c;
        if (c == 3) return std::nullopt;
        if (!dc && bits[c][0] < 0) return std::nullopt;  // AC before DC
        for (int k = first; k <= last; ++k) {
          if (high != std::max(bits[c][k], 0)) return std::nullopt;
          bits[c][k] = low;
        }
        if (!dc) chain = c;
      }
      segments.push_back({begin, at, chain});
    } else if (marker == 0xc2 || marker == 0xc4 || marker == 0xdb || marker == 0xdd || marker == 0xe0 ||
               marker == 0xee) {
      segments.push_back({begin, end, -1});  // frame, Huffman and quantization tables, restarts, JFIF, Adobe
    } else if (!((marker >= 0xe1 && marker <= 0xef) || marker == 0xfe)) {
      return std::nullopt;  // only other application data and comments are left out
    }
  }
  for (const auto& component : bits)
    for (const int known : component)
      if (known != 0) return std::nullopt;
  static const uint8_t kStart[] = {0xff, 0xd8}, kEnd[] = {0xff, 0xd9};
  ScanChains chains;
  for (int chain = 0; chain < 3; ++chain) {
    std::vector<Span>& spans = chains[size_t(chain)];
    spans.push_back({kStart, sizeof kStart});
    for (const Segment& segment : segments)
      if (segment.chain < 0 || segment.chain == chain)
        spans.push_back({file.data() + segment.begin, segment.end - segment.begin});
    spans.push_back({kEnd, sizeof kEnd});
  }
  return chains;
}

// The hooks of a decoder of a chain other than the first: it makes no coefficient buffers of its own, and
// its reads and writes of a component's buffer go to the rows of the first decoder's.
class CoefficientsElsewhere {
 public:
  CoefficientsElsewhere(jpeg_decompress_struct& info, const std::array<std::vector<JBLOCKROW>, 3>& rows)
      : rows_(rows) {
    info.client_data = this;
    info.mem->request_virt_barray = &CoefficientsElsewhere::request;
    info.mem->realize_virt_arrays = &CoefficientsElsewhere::realize;
    info.mem->access_virt_barray = &CoefficientsElsewhere::access;
  }
  CoefficientsElsewhere(const CoefficientsElsewhere&) = delete;
  CoefficientsElsewhere& operator=(const CoefficientsElsewhere&) = delete;

 private:
  static CoefficientsElsewhere& of(j_common_ptr info) {
    return *static_cast<CoefficientsElsewhere*>(info->client_data);
  }
  // The buffer's only use is its number: the components' order.
  static jvirt_barray_ptr request(j_common_ptr info, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION) {
    CoefficientsElsewhere& self = of(info);
    if (self.requested_ == self.rows_.size()) ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
    return reinterpret_cast<jvirt_barray_ptr>(const_cast<std::vector<JBLOCKROW>*>(&self.rows_[self.requested_++]));
  }
  static void realize(j_common_ptr) {}
  static JBLOCKARRAY access(j_common_ptr info, jvirt_barray_ptr id, JDIMENSION start_row, JDIMENSION rows,
                            boolean) {
    const auto& buffer = *reinterpret_cast<const std::vector<JBLOCKROW>*>(id);
    if (size_t{start_row} + rows > buffer.size()) ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
    return const_cast<JBLOCKARRAY>(buffer.data() + start_row);
  }

  const std::array<std::vector<JBLOCKROW>, 3>& rows_;
  size_t requested_ = 0;
};

// A decoder of a chain other than the first sees AC scans of components whose DC scans it was not given,
// which libjpeg warns of; the order of the whole file's scans was checked. Any other warning counts.
void on_chain_message(j_common_ptr info, int level) {
  if (level < 0 && !(info->err->msg_code == JWRN_BOGUS_PROGRESSION && info->err->msg_parm.i[1] == 0))
    reinterpret_cast<ErrorManager*>(info->err)->warned = true;
}

// Reads a chain's header and makes its decoder ready to take its scans in buffered-image mode, which
// decodes nothing yet; true when it is the picture of `like`.
bool start_chain(jpeg_decompress_struct& info, ErrorManager& errors, const jpeg_decompress_struct& like) {
  if (setjmp(errors.jump)) return false;
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !info.progressive_mode || info.num_components != 3 ||
      info.jpeg_color_space != JCS_YCbCr || info.image_width != like.image_width ||
      info.image_height != like.image_height)
    return false;
  info.out_color_space = JCS_RGB;
  info.buffered_image = TRUE;
  info.do_block_smoothing = FALSE;  // every coefficient is complete: the single decoder does not smooth either
  jpeg_start_decompress(&info);
  return !errors.warned;
}

// Writes every row of the first decoder's buffers once, in order, which makes them (the library zeroes
// them) before the other decoders write into them, and learns where they lie.
bool make_buffers(jpeg_decompress_struct& info, ErrorManager& errors, const CoefficientRelease& coefficients) {
  if (setjmp(errors.jump)) return false;
  if (coefficients.buffers() != 3) return false;
  for (size_t b = 0; b < 3; ++b) {
    const JDIMENSION rows = JDIMENSION(coefficients.rows(b).size()), step = coefficients.max_access(b);
    for (JDIMENSION row = 0; row < rows; row += step)
      info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info), coefficients.id(b), row,
                                   std::min(step, rows - row), TRUE);
  }
  return true;
}

bool consume_chain(jpeg_decompress_struct& info, ErrorManager& errors) {
  if (setjmp(errors.jump)) return false;
  for (;;) {
    const int got = jpeg_consume_input(&info);
    if (got == JPEG_REACHED_EOI) return !errors.warned;
    if (got == JPEG_SUSPENDED) return false;
  }
}

// Decodes a chain other than the first into `rows`, the first decoder's buffers.
bool decode_chain(const std::vector<Span>& chain, const jpeg_decompress_struct& like,
                  const std::array<std::vector<JBLOCKROW>, 3>& rows) {
  Decompress decompress;
  jpeg_decompress_struct& info = decompress.info();
  ErrorManager errors;
  decompress.create(errors, on_chain_message);
  CoefficientsElsewhere elsewhere(info, rows);
  SpanSource source(info, chain);
  return start_chain(info, errors, like) && consume_chain(info, errors);
}

// How much of the picture is decoded before its whole canvas is made.
constexpr size_t kFirstRowsBytes = 8 << 20;

// Reads rows up to `end` into `pixels`, rows of `row_bytes`, which grows with them: its pages are taken as
// they are written (and as the coefficients leave theirs). Called where libjpeg's errors are caught.
bool read_rows(jpeg_decompress_struct& info, decltype(Picture::pixels)& pixels, size_t row_bytes, size_t end) {
  JSAMPROW rows[16];
  while (info.output_scanline < end) {
    const size_t first = info.output_scanline;
    const size_t count = std::min<size_t>(16, end - first);
    if (pixels.size() < (first + count) * row_bytes) pixels.resize((first + count) * row_bytes);
    for (size_t i = 0; i < count; ++i) rows[i] = pixels.data() + (first + i) * row_bytes;
    if (jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(count)) == 0) return false;
  }
  return true;
}

// Decodes into `pixels`, rows of `row_bytes`. The canvas (`canvas_bytes`, with room for the alpha the run
// adds) is made only once the first rows decoded without running out of data: a file cut short, claiming
// a large picture, fails before costing what it claims; a file in several scans, read whole before its
// first row, has its canvas made then. With `hand_over`, a file in one scan is handed over after the
// first rows (`pixels` is taken) and the rest of the rows go through `scratch` into the feed.
bool read_pixels(jpeg_decompress_struct& info, ErrorManager& errors, CoefficientRelease& coefficients,
                 decltype(Picture::pixels)& pixels, size_t row_bytes, size_t canvas_bytes,
                 const std::function<RowSink&(int first_rows)>* hand_over, std::vector<uint8_t>& scratch) {
  RowSink* volatile feed = nullptr;  // set after setjmp: volatile to survive the longjmp
  if (setjmp(errors.jump)) {
    if (feed) feed->finish(false);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) return false;
  coefficients.start_output();
  const size_t height = info.output_height;
  const size_t first_rows = std::min(height, std::max<size_t>(16, kFirstRowsBytes / row_bytes));
  if (jpeg_input_complete(&info)) {
    if (errors.warned) return false;
    pixels.reserve(canvas_bytes);
  } else {
    pixels.reserve(first_rows * row_bytes);
    if (!read_rows(info, pixels, row_bytes, first_rows)) return false;
    if (first_rows < height) {
      if (errors.warned) return false;
      pixels.reserve(canvas_bytes);
      if (hand_over) {
        pixels.resize(height * row_bytes);
        feed = &(*hand_over)(static_cast<int>(first_rows));
      }
    }
  }
  JSAMPROW rows[16];
  if (!feed && !read_rows(info, pixels, row_bytes, height)) return false;
  if (feed) {
    scratch.resize(16 * row_bytes);
    while (info.output_scanline < info.output_height) {
      const int count = std::min<int>(16, static_cast<int>(info.output_height - info.output_scanline));
      for (int i = 0; i < count; ++i) rows[i] = scratch.data() + size_t(i) * row_bytes;
      int done = 0;
      while (done < count) {
        const JDIMENSION got = jpeg_read_scanlines(&info, rows + done, static_cast<JDIMENSION>(count - done));
        if (got == 0) break;
        done += static_cast<int>(got);
      }
      if (done < count || errors.warned || !feed->put(scratch.data(), count)) {
        feed->finish(false);
        return false;
      }
    }
    jpeg_finish_decompress(&info);
    feed->finish(!errors.warned && !coefficients.failed());
    return false;
  }
  jpeg_finish_decompress(&info);
  return !coefficients.failed();
}

// The first decoder's pixels, once every chain is in its buffers.
bool output_chains(jpeg_decompress_struct& info, ErrorManager& errors, CoefficientRelease& coefficients,
                   decltype(Picture::pixels)& pixels, size_t row_bytes, size_t canvas_bytes) {
  if (setjmp(errors.jump)) return false;
  coefficients.start_output();
  if (!jpeg_start_output(&info, info.input_scan_number) || info.output_components != 3) return false;
  pixels.reserve(canvas_bytes);
  if (!read_rows(info, pixels, row_bytes, info.output_height) || !jpeg_finish_output(&info)) return false;
  jpeg_finish_decompress(&info);
  return !errors.warned && !coefficients.failed();
}

// Decodes the picture of `like` from its chains, each on a thread of its own; false when any decoder
// would not (the file is then decoded the usual way, which words what is wrong with it).
bool read_in_chains(const ScanChains& chains, const jpeg_decompress_struct& like, decltype(Picture::pixels)& pixels,
                    size_t row_bytes, size_t canvas_bytes) {
  Decompress decompress;
  jpeg_decompress_struct& info = decompress.info();
  ErrorManager errors;
  decompress.create(errors);
  CoefficientRelease coefficients(info);
  SpanSource source(info, chains[0]);
  if (!start_chain(info, errors, like) || !make_buffers(info, errors, coefficients)) return false;
  // A copy for the other decoders: this decoder's hooks go on noting its rows meanwhile.
  const std::array<std::vector<JBLOCKROW>, 3> rows = {coefficients.rows(0), coefficients.rows(1),
                                                      coefficients.rows(2)};
  bool decoded[2] = {false, false};
  std::thread others[2];
  try {
    for (int c = 0; c < 2; ++c)
      others[c] = std::thread([&, c] { decoded[c] = decode_chain(chains[size_t(c) + 1], like, rows); });
  } catch (...) {
    for (std::thread& other : others)
      if (other.joinable()) other.join();
    return false;
  }
  const bool first = consume_chain(info, errors);
  for (std::thread& other : others) other.join();
  if (!first || !decoded[0] || !decoded[1]) return false;
  return output_chains(info, errors, coefficients, pixels, row_bytes, canvas_bytes);
}

// Every 8x8 block of every component costs a Huffman-coded file at least two bits in sequential order (a DC
// code and an end of block) and one in progressive order (a DC code): "" when the file can hold its blocks,
// else why not. A progressive file is decoded into whole-picture coefficient buffers, made before any data
// is read, so a file cut short is refused here, before they are made. Arithmetic coding has no such floor.
std::string check_jpeg_claim(const jpeg_decompress_struct& info, size_t file_size) {
  if (info.arith_code || info.num_components < 1) return "";
  int max_h = 1, max_v = 1;
  for (int i = 0; i < info.num_components; ++i) {
    max_h = std::max(max_h, info.comp_info[i].h_samp_factor);
    max_v = std::max(max_v, info.comp_info[i].v_samp_factor);
  }
  uint64_t blocks = 0;
  for (int i = 0; i < info.num_components; ++i) {
    const uint64_t across = (uint64_t{info.image_width} * info.comp_info[i].h_samp_factor + 8 * max_h - 1) / (8 * max_h);
    const uint64_t down = (uint64_t{info.image_height} * info.comp_info[i].v_samp_factor + 8 * max_v - 1) / (8 * max_v);
    blocks += across * down;
  }
  const uint64_t bits = blocks * (info.progressive_mode ? 1 : 2);
  if (uint64_t{file_size} * 8 >= bits) return "";
  return "truncated JPEG file (" + std::to_string(file_size) + " bytes cannot hold a " +
         std::to_string(info.image_width) + " x " + std::to_string(info.image_height) + " image)";
}

// What the header says of the file: refused (`error`, whatever `plain`
// says), left to libvips (not `plain`), or one for this reader.
struct HeaderVerdict {
  bool plain = false;
  std::string error;
};

HeaderVerdict judge_header(const jpeg_decompress_struct& info, size_t file_size, const ReadOptions& options) {
  HeaderVerdict verdict;
  if (info.image_width <= uint32_t(kMaxSide) && info.image_height <= uint32_t(kMaxSide)) {
    verdict.error = check_jpeg_claim(info, file_size);
    if (!verdict.error.empty()) return verdict;
  }
  if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr || info.data_precision != 8) return verdict;
  if (info.image_width > uint32_t(kMaxSide) || info.image_height > uint32_t(kMaxSide) ||
      uint64_t{info.image_width} * info.image_height > options.max_pixels)
    return verdict;
  if (options.admit) verdict.error = options.admit(uint64_t{info.image_width} * info.image_height, 1);
  verdict.plain = true;
  return verdict;
}

// The file's metadata as libvips reads it; false where libvips might read it otherwise. One marker of each
// kind at most: which of several libvips keeps is its own affair. The resolution is the JFIF density unless
// EXIF gives one.
bool read_metadata(jpeg_decompress_struct& info, Metadata& m) {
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
      return false;  // another kind of marker, which libvips may read otherwise
    }
  }
  if (exif_markers > 1 || xmp_markers > 1 || profile_markers > 1) return false;
  if (profile_markers == 1) {
    JOCTET* profile = nullptr;
    unsigned int length = 0;
    if (!jpeg_read_icc_profile(&info, &profile, &length)) return false;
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
  return m.exif.empty() || take_exif_facts(m);
}

}  // namespace

bool looks_like_jpeg(const std::vector<uint8_t>& file) {
  return file.size() >= 3 && file[0] == 0xff && file[1] == 0xd8 && file[2] == 0xff;
}

std::optional<ReadOutcome> read_plain_jpeg(const std::vector<uint8_t>& file, const ReadOptions& options,
                                           const ProgressFunction& progress, const HandOver* hand_over) {
  if (!looks_like_jpeg(file)) return std::nullopt;
  Decompress decompress;
  jpeg_decompress_struct& info = decompress.info();
  ErrorManager errors;
  decompress.create(errors);
  CoefficientRelease coefficients(info);
  if (!read_header(info, errors, file) || errors.warned) return std::nullopt;
  ReadOutcome outcome;
  const HeaderVerdict verdict = judge_header(info, file.size(), options);
  if (!verdict.error.empty()) {
    outcome.error = verdict.error;
    return outcome;
  }
  if (!verdict.plain) return std::nullopt;

  Picture& picture = outcome.picture.emplace();
  picture.width = static_cast<int>(info.image_width);
  picture.height = static_cast<int>(info.image_height);
  picture.bands = 3;
  picture.format = SampleFormat::U8;
  if (!read_metadata(info, picture.metadata)) return std::nullopt;

  // With room for the alpha channel the run adds in place.
  const size_t canvas_bytes = size_t{info.image_width} * info.image_height * 4;
  if (std::optional<ScanChains> chains = scan_chains(file, info)) {
    if (read_in_chains(*chains, info, picture.pixels, picture.row_bytes(), canvas_bytes)) {
      if (progress) progress(1.0);
      return outcome;
    }
    decltype(Picture::pixels)().swap(picture.pixels);
  }
  // A progressive file has read all its scans before its first row, which
  // leaves the run too little of the decoding to overlap to pay for itself.
  std::function<RowSink&(int)> hand_over_rows;
  if (hand_over && !info.progressive_mode)
    hand_over_rows = [&](int first_rows) -> RowSink& {
      if (progress) progress(1.0);
      return (*hand_over)(outcome, first_rows);
    };
  std::vector<uint8_t> scratch;
  if (!read_pixels(info, errors, coefficients, picture.pixels, picture.row_bytes(), canvas_bytes,
                   hand_over_rows ? &hand_over_rows : nullptr, scratch) ||
      errors.warned)
    return std::nullopt;
  if (progress) progress(1.0);
  return outcome;
}

}  // namespace cli
