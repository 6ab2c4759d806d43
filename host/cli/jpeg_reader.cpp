#include "host/cli/jpeg_reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/mman.h>
#include <unistd.h>

#include <jpeglib.h>

#include "host/cli/exif_facts.h"
#include "host/cli/row_feed.h"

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
  void created() { created_ = true; }

 private:
  jpeg_decompress_struct info_;
  bool created_ = false;
};

// A file in several scans (progressive order) is decoded into whole-picture coefficient buffers, two bytes a
// coefficient: once all scans are in they hold as much as the RGB canvas or twice as much, and the canvas is
// written only after. The output pass goes down the picture once, and each of its reads of a buffer starts
// at the rows it still needs: the rows above are dead, and their pages go back to the system as it goes, so
// the canvas grows into the memory the coefficients leave. The library's memory manager is an object of
// methods for its callers to wrap; these wrappers learn each buffer's row length when it is requested and
// where its rows lie when they are read.
class CoefficientRelease {
 public:
  explicit CoefficientRelease(jpeg_decompress_struct& info)
      : page_(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE))), request_(info.mem->request_virt_barray),
        access_(info.mem->access_virt_barray) {
    info.client_data = this;
    info.mem->request_virt_barray = &CoefficientRelease::request;
    info.mem->access_virt_barray = &CoefficientRelease::access;
  }
  CoefficientRelease(const CoefficientRelease&) = delete;
  CoefficientRelease& operator=(const CoefficientRelease&) = delete;

  // From now on reads are the output pass's: every scan is in.
  void start_output() { output_ = true; }
  // True when a read asked for rows already given back: their pixels would be wrong.
  bool failed() const { return failed_; }

 private:
  struct Buffer {
    jvirt_barray_ptr id = nullptr;
    size_t row_bytes = 0;
    std::vector<JBLOCKROW> rows;  // where each row lies, once read or written
    JDIMENSION dead = 0;          // rows [0, dead) are not read again
    uintptr_t run_start = 0, run_end = 0;  // the dead rows lying one after another, up to the last
    uintptr_t released_to = 0;             // in that run
  };

  static CoefficientRelease& of(j_common_ptr info) { return *static_cast<CoefficientRelease*>(info->client_data); }

  static jvirt_barray_ptr request(j_common_ptr info, int pool, boolean pre_zero, JDIMENSION blocks_per_row,
                                  JDIMENSION rows, JDIMENSION max_access) {
    CoefficientRelease& self = of(info);
    jvirt_barray_ptr id = self.request_(info, pool, pre_zero, blocks_per_row, rows, max_access);
    self.track(id, blocks_per_row, rows);
    return id;
  }

  static JBLOCKARRAY access(j_common_ptr info, jvirt_barray_ptr id, JDIMENSION start_row, JDIMENSION rows,
                            boolean writable) {
    CoefficientRelease& self = of(info);
    JBLOCKARRAY got = self.access_(info, id, start_row, rows, writable);
    self.seen(id, got, start_row, rows, !writable);
    return got;
  }

  void track(jvirt_barray_ptr id, JDIMENSION blocks_per_row, JDIMENSION rows) noexcept {
    try {
      Buffer buffer;
      buffer.id = id;
      buffer.row_bytes = size_t{blocks_per_row} * sizeof(JBLOCK);
      buffer.rows.assign(rows, nullptr);
      buffers_.push_back(std::move(buffer));
    } catch (...) {  // untracked: kept whole
    }
  }

  void seen(jvirt_barray_ptr id, JBLOCKARRAY got, JDIMENSION start_row, JDIMENSION rows, bool reading) noexcept {
    Buffer* buffer = nullptr;
    for (Buffer& b : buffers_)
      if (b.id == id) buffer = &b;
    if (!buffer || size_t{start_row} + rows > buffer->rows.size()) return;
    if (output_ && reading && start_row < buffer->dead) failed_ = true;
    for (JDIMENSION i = 0; i < rows; ++i) buffer->rows[start_row + i] = got[i];
    if (!output_ || !reading || start_row <= buffer->dead) return;
    for (JDIMENSION row = buffer->dead; row < start_row; ++row) {
      const auto at = reinterpret_cast<uintptr_t>(buffer->rows[row]);
      if (!at || at != buffer->run_end) {
        release(*buffer, true);
        buffer->run_start = buffer->released_to = at;
      }
      buffer->run_end = at ? at + buffer->row_bytes : 0;
    }
    buffer->dead = start_row;
    release(*buffer);
  }

  // Gives back the whole pages of the current run of dead rows not given back yet, a MiB at a time at
  // least (unless the run ends): each call costs a system call and the other threads' address translations.
  void release(Buffer& buffer, bool run_ends = false) const {
    if (!buffer.run_start) return;
    const uintptr_t from = std::max(buffer.released_to, (buffer.run_start + page_ - 1) / page_ * page_);
    const uintptr_t to = buffer.run_end / page_ * page_;
    if (to <= from || (to - from < kReleaseStep && !run_ends)) return;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    buffer.released_to = to;
  }

  static constexpr uintptr_t kReleaseStep = 1 << 20;
  const uintptr_t page_;
  decltype(jpeg_memory_mgr::request_virt_barray) request_;
  decltype(jpeg_memory_mgr::access_virt_barray) access_;
  std::vector<Buffer> buffers_;
  bool output_ = false;
  bool failed_ = false;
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
// a large picture, fails before costing what it claims; a file in several scans, read whole before its
// first row, has its canvas made then. The canvas grows with the rows, its pages taken as they are written
// (and as the coefficients leave theirs). With `hand_over`, a file in one scan is handed over after the
// first rows (`pixels` is taken) and the rest of the rows go through `scratch` into the feed.
bool read_pixels(jpeg_decompress_struct& info, ErrorManager& errors, CoefficientRelease& coefficients,
                 decltype(Picture::pixels)& pixels, size_t row_bytes, size_t canvas_bytes,
                 const std::function<RowFeed&(int first_rows)>* hand_over, std::vector<uint8_t>& scratch) {
  RowFeed* volatile feed = nullptr;  // set after setjmp: volatile to survive the longjmp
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
  bool whole_canvas = jpeg_input_complete(&info);
  if (whole_canvas && errors.warned) return false;
  pixels.reserve(whole_canvas ? canvas_bytes : first_rows * row_bytes);
  JSAMPROW rows[16];
  while (info.output_scanline < info.output_height) {
    const JDIMENSION first = info.output_scanline;
    if (!whole_canvas && first == first_rows) {
      if (errors.warned) return false;
      pixels.reserve(canvas_bytes);
      whole_canvas = true;
      if (hand_over) {
        pixels.resize(height * row_bytes);
        feed = &(*hand_over)(static_cast<int>(first));
        break;
      }
    }
    const int count = static_cast<int>(std::min<size_t>(16, (whole_canvas ? height : first_rows) - first));
    if (pixels.size() < (first + size_t(count)) * row_bytes) pixels.resize((first + size_t(count)) * row_bytes);
    for (int i = 0; i < count; ++i) rows[i] = pixels.data() + (size_t{first} + size_t(i)) * row_bytes;
    if (jpeg_read_scanlines(&info, rows, static_cast<JDIMENSION>(count)) == 0) return false;
  }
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
  info.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = on_error;
  errors.library.emit_message = on_message;
  errors.library.output_message = no_output;
  jpeg_create_decompress(&info);
  decompress.created();
  CoefficientRelease coefficients(info);
  if (!read_header(info, errors, file) || errors.warned) return std::nullopt;
  if (info.image_width <= uint32_t(kMaxSide) && info.image_height <= uint32_t(kMaxSide)) {
    if (std::string claim = check_jpeg_claim(info, file.size()); !claim.empty()) {
      ReadOutcome refused;
      refused.error = std::move(claim);
      return refused;
    }
  }
  if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr || info.data_precision != 8)
    return std::nullopt;
  if (info.image_width > uint32_t(kMaxSide) || info.image_height > uint32_t(kMaxSide) ||
      uint64_t{info.image_width} * info.image_height > options.max_pixels)
    return std::nullopt;
  if (options.admit)
    if (std::string refused = options.admit(uint64_t{info.image_width} * info.image_height, 1); !refused.empty()) {
      ReadOutcome outcome;
      outcome.error = std::move(refused);
      return outcome;
    }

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
    const ExifFacts facts = exif_facts(m.exif);
    if (!facts.ok) return std::nullopt;
    m.orientation = facts.orientation;
    if (facts.x_pixels_per_mm) {
      m.x_pixels_per_mm = facts.x_pixels_per_mm;
      m.y_pixels_per_mm = facts.y_pixels_per_mm;
    }
  }

  // With room for the alpha channel the run adds in place.
  // A progressive file has read all its scans before its first row, which
  // leaves the run too little of the decoding to overlap to pay for itself.
  if (info.progressive_mode) hand_over = nullptr;
  std::function<RowFeed&(int)> hand_over_rows;
  if (hand_over)
    hand_over_rows = [&](int first_rows) -> RowFeed& {
      if (progress) progress(1.0);
      return (*hand_over)(outcome, first_rows);
    };
  std::vector<uint8_t> scratch;
  if (!read_pixels(info, errors, coefficients, picture.pixels, picture.row_bytes(),
                   size_t{info.image_width} * info.image_height * 4, hand_over ? &hand_over_rows : nullptr, scratch) ||
      errors.warned)
    return std::nullopt;
  if (progress) progress(1.0);
  return outcome;
}

}  // namespace cli
