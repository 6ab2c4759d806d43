#include "files/png/png_encoder.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <libdeflate.h>
#include <zlib.h>

#include "files/metadata.h"
#include "files/png/deflate_walk.h"
#include "files/own_pages.h"
#include "files/picture.h"
#include "files/pixel_bytes.h"
#include "files/printable.h"

namespace cli {
namespace {

constexpr size_t kBlocksAimedAt = 16;
constexpr size_t kSmallestBlock = size_t{256} << 10;
constexpr size_t kLargestBlock = size_t{2} << 20;
// A picture this small is one block: deflated whole in one call, on one
// core, faster than its share of threads would be started and joined.
constexpr size_t kOneBlockUpTo = size_t{3} << 19;
// Pictures from this size on, whose encoders' heaps would keep megabytes
// beside the layer, have their work buffers in pages of their own.
constexpr size_t kOwnPagesFrom = size_t{16} << 20;
constexpr uint32_t kMaxSide = 0x7fffffff;

template <class Bytes>
void put_u32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// libdeflate's checksums: several times faster than zlib's on the
// megabytes of a block.
uint32_t crc_of(const char* type, const uint8_t* data, size_t size, uint32_t crc = 0) {
  return libdeflate_crc32(libdeflate_crc32(crc, type, 4), data, size);
}

std::vector<uint8_t> chunk(const char* type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + 12);
  put_u32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc_of(type, data.data(), data.size()));
  return out;
}

// Metadata this large (a profile or text of megabytes, such as a long edit
// history in XMP) goes through libdeflate at level 6: zlib's level 9 takes
// seconds on it, on one core, for a larger result.
constexpr size_t kLargeMetadata = size_t{1} << 20;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

bool zlib_compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  if (size >= kLargeMetadata) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(6));
    if (!compressor) return false;
    out.resize(libdeflate_zlib_compress_bound(compressor.get(), size));
    const size_t length = libdeflate_zlib_compress(compressor.get(), data, size, out.data(), out.size());
    out.resize(length);
    return length != 0;
  }
  uLongf length = compressBound(static_cast<uLong>(size));
  out.resize(length);
  if (compress2(out.data(), &length, data, static_cast<uLong>(size), 9) != Z_OK) return false;
  out.resize(length);
  return true;
}

bool plain_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u != 0 && u < 0x80;
  });
}

constexpr size_t kCompressTextFrom = 1024;  // shorter texts gain too little from deflate

std::string metadata_chunks(const PngMetadata& m, std::vector<uint8_t>& out) {
  auto append = [&out](const std::vector<uint8_t>& c) { out.insert(out.end(), c.begin(), c.end()); };
  std::string name;
  if (!m.icc_profile.empty()) {
    if (!png_keyword(m.icc_profile_name, name)) return "the ICC profile's name is not a valid PNG keyword";
    std::vector<uint8_t> data(name.begin(), name.end()), packed;
    data.push_back(0);
    data.push_back(0);  // compression method: deflate
    if (!zlib_compress(m.icc_profile.data(), m.icc_profile.size(), packed)) return "cannot compress the ICC profile";
    data.insert(data.end(), packed.begin(), packed.end());
    append(chunk("iCCP", data));
  }
  if (m.pixels_per_metre_x != 0 && m.pixels_per_metre_y != 0) {
    std::vector<uint8_t> data;
    put_u32(data, m.pixels_per_metre_x);
    put_u32(data, m.pixels_per_metre_y);
    data.push_back(1);  // unit: metre
    append(chunk("pHYs", data));
  }
  if (!m.exif.empty()) {
    static const uint8_t kPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
    auto begin = m.exif.begin();
    if (m.exif.size() >= 6 && std::equal(kPrefix, kPrefix + 6, begin)) begin += 6;
    if (begin != m.exif.end()) append(chunk("eXIf", std::vector<uint8_t>(begin, m.exif.end())));
  }
  auto international = [&](const std::string& keyword, const std::string& text, bool may_compress) {
    std::vector<uint8_t> data(keyword.begin(), keyword.end()), packed;
    const bool compress = may_compress && text.size() >= kCompressTextFrom;
    data.push_back(0);
    data.push_back(compress ? 1 : 0);
    data.push_back(0);  // compression method
    data.push_back(0);  // no language tag
    data.push_back(0);  // no translated keyword
    if (compress && zlib_compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), packed)) {
      data.insert(data.end(), packed.begin(), packed.end());
    } else {
      data[keyword.size() + 1] = 0;
      data.insert(data.end(), text.begin(), text.end());
    }
    append(chunk("iTXt", data));
  };
  if (!m.xmp.empty()) international("XML:com.adobe.xmp", m.xmp, false);
  for (const PngText& t : m.texts) {
    if (!png_keyword(t.keyword, name)) return "the text keyword " + host::quoted(t.keyword, 80) + " is not a valid PNG keyword";
    if (!plain_ascii(t.text)) {
      international(name, t.text, true);
      continue;
    }
    std::vector<uint8_t> data(name.begin(), name.end()), packed;
    data.push_back(0);
    if (t.text.size() >= kCompressTextFrom &&
        zlib_compress(reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size(), packed)) {
      data.push_back(0);  // compression method
      data.insert(data.end(), packed.begin(), packed.end());
      append(chunk("zTXt", data));
    } else {
      data.insert(data.end(), t.text.begin(), t.text.end());
      append(chunk("tEXt", data));
    }
  }
  return "";
}

// --- filtering -------------------------------------------------------------
// --- filtering -------------------------------------------------------------

// Written without branches, so that the compiler makes vector code of the
// loops that call it.
// Its sums fit 16 bits, so that a vector holds twice as many.
inline uint8_t paeth(int16_t a, int16_t b, int16_t c) {
  const int16_t pa = int16_t(std::abs(b - c)), pb = int16_t(std::abs(a - c)), pc = int16_t(std::abs(a + b - 2 * c));
  const int16_t bc = pb <= pc ? b : c;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

constexpr size_t kStretch = size_t{1} << 20;  // bytes whose weights a 32-bit sum holds

// The filtered byte read as signed, its size: summed over a row, the usual
// estimate of how well the row will compress.
inline unsigned weight(uint8_t v) { return static_cast<unsigned>(std::abs(static_cast<int8_t>(v))); }

// Bytes from..n of a filter, each `byte(i)` stored into into[i], their
// weights summed in 32 bits a stretch at a time, which vectors do faster.
template <class Byte>
uint64_t filter_into(size_t from, size_t n, uint8_t* into, Byte byte) {
  uint64_t sum = 0;
  for (; from < n; from += kStretch) {
    uint32_t part = 0;
    for (size_t i = from, end = std::min(n, from + kStretch); i < end; ++i) part += weight(into[i] = byte(i));
    sum += part;
  }
  return sum;
}

// Each filter into `into`, returning the row's estimate; one pass each.
uint64_t filter_none(const uint8_t* row, size_t n, uint8_t* into) {
  return filter_into(0, n, into, [&](size_t i) { return row[i]; });
}
uint64_t filter_sub(const uint8_t* row, size_t n, size_t bpp, uint8_t* into) {
  const size_t lead = std::min(n, bpp);
  return filter_into(0, lead, into, [&](size_t i) { return row[i]; }) +
         filter_into(lead, n, into, [&](size_t i) { return static_cast<uint8_t>(row[i] - row[i - bpp]); });
}
uint64_t filter_up(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* into) {
  return filter_into(0, n, into, [&](size_t i) { return static_cast<uint8_t>(row[i] - prev[i]); });
}
uint64_t filter_average(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* into) {
  const size_t lead = std::min(n, bpp);
  return filter_into(0, lead, into, [&](size_t i) { return static_cast<uint8_t>(row[i] - (prev[i] >> 1)); }) +
         filter_into(lead, n, into,
                     [&](size_t i) { return static_cast<uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1)); });
}
uint64_t filter_paeth(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* into) {
  const size_t lead = std::min(n, bpp);
  return filter_into(0, lead, into, [&](size_t i) { return static_cast<uint8_t>(row[i] - prev[i]); }) +
         filter_into(lead, n, into, [&](size_t i) {
           return static_cast<uint8_t>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
         });
}

uint64_t apply(PngFilter f, const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* into) {
  switch (f) {
    case PngFilter::Sub: return filter_sub(row, n, bpp, into);
    case PngFilter::Up: return filter_up(row, prev, n, into);
    case PngFilter::Average: return filter_average(row, prev, n, bpp, into);
    case PngFilter::Paeth: return filter_paeth(row, prev, n, bpp, into);
    default: return filter_none(row, n, into);
  }
}

// A row whose Up filter weighs at most this fraction of its bytes (a row of
// flat colour crossing a few edges) takes Up without the other filters
// tried: next to nothing is left for them to win.
constexpr size_t kNearlyFlatPart = 64;

// Filters one row into out[0] (type) and out[1..n]. `prev` is the raw row
// above, all zeros for the first. `scratch` holds 4 * n bytes. The adaptive
// choice takes a row equal to the one above as Up and a row of one colour
// as Sub, unweighed (None for a row of zeros, as the sums would), and a
// nearly flat Up too; else the filter whose bytes weigh least, None on a
// tie, then the first of Sub, Up, Average and Paeth. True when the row was
// equal to the one above or of one colour.
bool filter_row(PngFilter filter, const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp,
                uint8_t* out, uint8_t* scratch) {
  if (filter != PngFilter::Adaptive) {
    out[0] = static_cast<uint8_t>(static_cast<int>(filter) - static_cast<int>(PngFilter::None));
    apply(filter, row, prev, n, bpp, out + 1);
    return false;
  }
  if (std::memcmp(row, prev, n) == 0) {
    // A row of zeros is its own filtered bytes: None, as the sums would pick.
    out[0] = row[0] == 0 && (n == 1 || std::memcmp(row, row + 1, n - 1) == 0) ? 0 : 2;  // else Up
    std::memset(out + 1, 0, n);
    return true;
  }
  if (n > bpp && std::memcmp(row, row + bpp, n - bpp) == 0) {
    const bool zeros = std::all_of(row, row + bpp, [](uint8_t v) { return v == 0; });
    out[0] = zeros ? 0 : 1;  // else Sub
    std::memcpy(out + 1, row, bpp);
    std::memset(out + 1 + bpp, 0, n - bpp);
    return true;
  }
  const uint64_t up_cost = filter_up(row, prev, n, scratch + n);
  if (up_cost * kNearlyFlatPart <= n) {
    out[0] = 2;
    std::memcpy(out + 1, scratch + n, n);
    return false;
  }
  // Each filter's bytes at scratch + (type - 1) * n; None's are the row.
  const uint8_t* bytes[5] = {row, scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
  uint64_t cost[5] = {0, 0, up_cost, 0, 0};
  cost[0] = filter_into(0, n, scratch, [&](size_t i) { return row[i]; });  // into Sub's place, written next
  cost[1] = filter_sub(row, n, bpp, scratch);
  cost[3] = filter_average(row, prev, n, bpp, scratch + 2 * n);
  cost[4] = filter_paeth(row, prev, n, bpp, scratch + 3 * n);
  int best = 0;
  for (int type = 1; type < 5; ++type)
    if (cost[type] < cost[best]) best = type;
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, bytes[best], n);
  return false;
}

// --- the image data --------------------------------------------------------

// Rows as the file stores them: 16-bit samples big-endian.
class RowSource {
 public:
  RowSource(const PngPixels& pixels, const PngBlockPlan& layout)
      : base_(static_cast<const uint8_t*>(pixels.samples)), first_row_(pixels.first_row), row_bytes_(layout.row_bytes),
        swap_(pixels.bit_depth == 16 && !big_endian()), read_row_(pixels.read_row) {}

  // Row y, in `scratch` or where the pixels are.
  const uint8_t* row(size_t y, host::PixelBytes& scratch) const {
    if (!read_row_) {
      const uint8_t* raw = base_ + (y - first_row_) * row_bytes_;
      if (!swap_) return raw;
      scratch.resize(row_bytes_);
      for (size_t i = 0; i + 1 < row_bytes_; i += 2) scratch[i] = raw[i + 1], scratch[i + 1] = raw[i];
      return scratch.data();
    }
    scratch.resize(row_bytes_);
    read_row_(y, scratch.data());
    if (swap_)
      for (size_t i = 0; i + 1 < row_bytes_; i += 2) std::swap(scratch[i], scratch[i + 1]);
    return scratch.data();
  }

 private:
  static bool big_endian() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 0;
  }
  const uint8_t* base_;
  size_t first_row_;
  size_t row_bytes_;
  bool swap_;
  const std::function<void(size_t, uint8_t*)>& read_row_;
};

// One deflate state, reset for each use: a reset state compresses as a new
// one does, so a block's bytes never depend on the blocks before it.
class Deflater {
 public:
  // `long_matches`: the search looks further for a longer match before it
  // takes one (zlib's lazy and nice lengths at their largest), and at level 7
  // along a shorter chain. On artwork unfiltered that is smaller than zlib's
  // own settings in the same time; level 7's full chain finds few bytes
  // more for a fifth more time.
  Deflater(int level, int strategy, bool own_pages, bool long_matches = false)
      : level_(level), strategy_(strategy), long_matches_(long_matches && level >= 5 && level <= 7) {
    if (own_pages) {
      z_.zalloc = own_pages_alloc;
      z_.zfree = own_pages_free;
    }
  }
  ~Deflater() {
    if (started_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Raw deflate of `size` bytes after `header` bytes already in `out`,
  // ended by a sync flush (byte-aligned, more may follow) or, when `last`,
  // as the stream's final block. "" on success.
  std::string compress(const uint8_t* data, size_t size, bool last, size_t header, PageBytes& out) {
    if (std::string problem = start(); !problem.empty()) return problem;
    out.resize(header);
    return more(data, size, last, out);
  }

  // A new stream, which more() adds to.
  std::string start() {
    if (started_ ? deflateReset(&z_) != Z_OK : deflateInit2(&z_, level_, Z_DEFLATED, -15, 9, strategy_) != Z_OK)
      return "cannot start deflate";
    started_ = true;
    // A reset takes the level's own settings again.
    static const int kChain[] = {32, 128, 192};  // levels 5, 6, 7
    if (long_matches_ && deflateTune(&z_, 8, 258, 258, kChain[level_ - 5]) != Z_OK) return "cannot start deflate";
    return "";
  }

  // The stream's next `size` bytes, deflated after the bytes in `out`, and
  // ended as compress() ends them.
  std::string more(const uint8_t* data, size_t size, bool last, PageBytes& out) {
    // As much room as ever: the room deflate has may shape what it writes.
    const size_t header = out.size();
    out.resize(header + deflateBound(&z_, static_cast<uLong>(size)) + 16);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    z_.next_out = out.data() + header;
    z_.avail_out = static_cast<uInt>(out.size() - header);
    for (;;) {
      const int status = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
      if (last ? status == Z_STREAM_END : status == Z_OK && z_.avail_out > 0 && z_.avail_in == 0) break;
      if (status != Z_OK && status != Z_BUF_ERROR) return "deflate failed";
      const size_t used = out.size() - z_.avail_out;
      out.resize(out.size() * 2);
      z_.next_out = out.data() + used;
      z_.avail_out = static_cast<uInt>(out.size() - used);
    }
    // The room past the bytes, never written, takes no memory.
    out.resize(out.size() - z_.avail_out);
    return "";
  }

 private:
  const int level_, strategy_;
  const bool long_matches_;
  z_stream z_{};
  bool started_ = false;
};

// The stream's last block, which ends it, in one call of libdeflate, whose
// fastest level packs filtered rows tighter than zlib's run-length search and
// in less time. It cannot end a block that more blocks follow, so only the
// last one takes it; a picture small enough for one block takes it whole.
class FinalDeflater {
 public:
  explicit FinalDeflater(int level) : level_(level) {}
  std::string compress(const uint8_t* data, size_t size, size_t header, PageBytes& out) {
    if (!compressor_) compressor_.reset(libdeflate_alloc_compressor(level_));
    if (!compressor_) return "cannot start deflate";
    out.resize(header + libdeflate_deflate_compress_bound(compressor_.get(), size));
    const size_t length = libdeflate_deflate_compress(compressor_.get(), data, size, out.data() + header, out.size() - header);
    if (length == 0) return "deflate failed";
    out.resize(header + length);
    return "";
  }

 private:
  const int level_;
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor_;
};

// The whole stream FinalDeflater wrote into out[from...], opened so that
// more may follow it (deflate_walk.h). False, and nothing changed, when its
// blocks cannot be walked.
bool open_end(size_t from, PageBytes& out) {
  DeflateEnds ends;
  if (!walk_deflate(out.data() + from, out.size() - from, ends)) return false;
  out.resize(from + opened_deflate_size(ends));
  open_deflate_end(out.data() + from, ends);
  return true;
}

// A picture of flat colour and sharp edges (artwork, a chart, a screenshot)
// compresses best unfiltered, with deflate's full search finding whole runs
// of pixels again: how a PNG saver with fixed settings writes it. Rows
// filtered one by one suit a photograph, whose filtered bytes are small
// numbers that runs of equal bytes and short codes catch. A block is
// deflated in full the way a sample of its rows says will be smaller, and
// both ways, the smaller kept, only where the sample leaves it open (the
// unfiltered one a level higher, with a search for long matches): most of a
// photograph pays for the quick sample alone.
constexpr size_t kSampleParts = 32;   // one row of this many is sampled, at least one row
constexpr double kPlainMayWin = 1.2;  // the plain sample's bytes over the filtered one's, below which a larger sample decides
constexpr double kPlainWins = 0.8;    // and below which only the plain way is made
constexpr size_t kCloseSampleParts = 8;     // the larger sample: one row of this many
constexpr double kPlainCloseEnough = 0.95;  // its plain bytes over its filtered ones, below which both ways are made
constexpr double kPlainSurelyWins = 0.9;    // and below which only the plain way is
constexpr double kPlainSurelyLoses = 1.1;   // the same over a 32nd of the rows, from which only the filtered way is
constexpr size_t kLeadParts = 32;  // the first rows of this many, deflated both ways, choose the unfiltered way's deflate
constexpr int kArtworkLevel = 7;   // libdeflate's level for those
constexpr double kLibdeflateCloseEnough = 1.01;  // its lead's bytes over zlib's, up to which it deflates the rest
// A block of up to this many bytes is deflated both ways in full (and
// never by libdeflate in part: in a larger one its cold start costs little).
constexpr size_t kBothWaysUpTo = size_t{256} << 10;
constexpr size_t kFlatShare = 2;  // a block of which this share of rows or more is flat stays filtered
constexpr size_t kSliver = 300;  // a filtered sample this many times smaller than its rows keeps the block filtered
constexpr size_t kPacksWell = 4;          // a filtered sample this many times smaller than its rows packs well
constexpr size_t kFewestSampledRows = 8;  // and is taken again on at least this many rows


// Encodes blocks of one plan, one after another. The filtered rows and the
// deflate states stay for the next block, in pages of their own that go back
// to the system with the encoder; each block's deflated bytes are pages of
// their own too, until it is written. No buffer is zeroed, only written, so
// pages are taken as they are used.
class BlockEncoder {
  // How a block's unfiltered way fares against its filtered one.
  enum class PlainOdds { Loses, May, Wins };

 public:
  BlockEncoder(const PngBlockPlan& layout, const PngEncodeOptions& options)
      : layout_(layout), options_(options), zero_row_(layout.row_bytes, 0), scratch_(4 * layout.row_bytes),
        filtered_(OwnPages<uint8_t>(layout.own_pages)), plain_(OwnPages<uint8_t>(layout.own_pages)),
        sample_out_(OwnPages<uint8_t>(layout.own_pages)), plain_out_(OwnPages<uint8_t>(layout.own_pages)),
        filtered_deflater_(options.level,
                           options.search == DeflateSearch::RunLength ? Z_RLE : Z_DEFAULT_STRATEGY,
                           layout.own_pages),
        plain_deflater_(std::min(9, options.level + 1), Z_DEFAULT_STRATEGY, layout.own_pages,
                        options.search == DeflateSearch::RunLength),
        sample_deflater_(1, Z_DEFAULT_STRATEGY, layout.own_pages),
        default_deflater_(options.level, Z_DEFAULT_STRATEGY, layout.own_pages), final_deflater_(1),
        artwork_deflater_(kArtworkLevel) {}

  void encode(const PngPixels& pixels, size_t index, PngBlock& block) {
    const RowSource source(pixels, layout_);
    const size_t first = index * layout_.rows_per_block;
    const size_t end = layout_.end_row(index);
    const size_t stride = layout_.row_bytes + 1;
    filtered_.resize((end - first) * stride);
    // Each row is read once: the one just filtered is the next one's row above.
    const uint8_t* prev = first == 0 ? zero_row_.data() : source.row(first - 1, above_);
    size_t flat_rows = 0;
    for (size_t y = first; y < end; ++y) {
      const uint8_t* row = source.row(y, current_);
      uint8_t* at = &filtered_[(y - first) * stride];
      flat_rows += filter_row(options_.filter, row, prev, layout_.row_bytes, layout_.bpp, at, scratch_.data());
      if (row == current_.data()) {
        std::swap(current_, above_);
        prev = above_.data();
      } else {
        prev = row;
      }
    }
    const size_t size = (end - first) * stride;
    const bool last = end == layout_.height;
    const size_t header = index == 0 ? layout_.zlib_header.size() : 0;
    PageBytes& deflated = block.deflated;
    if (deflated.get_allocator().own != layout_.own_pages) deflated = PageBytes(OwnPages<uint8_t>(layout_.own_pages));
    const uint8_t* chosen = filtered_.data();
    const PlainOdds odds = tries_plain() ? ways_to_try(source, first, end, flat_rows) : PlainOdds::Loses;
    if (odds != PlainOdds::Wins)
      block.error = last && options_.search == DeflateSearch::RunLength
                        ? final_deflater_.compress(filtered_.data(), size, header, deflated)
                        : filtered_deflater_.compress(filtered_.data(), size, last, header, deflated);
    if (block.error.empty() && odds != PlainOdds::Loses) {
      read_plain(source, first, end);
      block.error = deflate_plain(size, last, header);
      if (odds == PlainOdds::Wins || plain_out_.size() < deflated.size()) {
        std::swap(deflated, plain_out_);
        chosen = plain_.data();
      }
    }
    if (!block.error.empty()) return;
    std::copy_n(layout_.zlib_header.begin(), header, deflated.begin());
    block.adler = libdeflate_adler32(1, chosen, size);
    block.crc = crc_of("IDAT", block.deflated.data(), block.deflated.size());
    block.filtered_bytes = size;
  }

 private:
  bool tries_plain() const { return options_.filter == PngFilter::Adaptive && options_.level >= 4; }

  // Which ways the block is deflated: filtered (Loses), unfiltered (Wins)
  // or both, the smaller kept (May).
  PlainOdds ways_to_try(const RowSource& source, size_t first, size_t end, size_t flat_rows) {
    // A block as small as an icon is deflated both ways, in less time than
    // a sample of a few rows would take to be trusted.
    if ((end - first) * (layout_.row_bytes + 1) <= kBothWaysUpTo) return PlainOdds::May;
    // Flat rows filtered deflate to a sliver whatever the rest does: a block
    // mostly of them is not worth deflating twice, unless it is the picture.
    if (flat_rows * kFlatShare >= end - first && layout_.blocks > 1) return PlainOdds::Loses;
    const PlainOdds odds = plain_odds(source, first, end);
    // A small picture of artwork (its filtered rows pack well; a logo on a
    // flat ground too) is deflated both ways: its sample is a few rows, its
    // deflate a few milliseconds.
    if (odds != PlainOdds::Wins && layout_.blocks == 1 && packs_well_) return PlainOdds::May;
    return odds == PlainOdds::May ? closer_odds(source, first, end) : odds;
  }

  // Rows `first` to `end` unfiltered into plain_, each after its filter byte 0.
  void read_plain(const RowSource& source, size_t first, size_t end) {
    const size_t stride = layout_.row_bytes + 1;
    plain_.resize((end - first) * stride);
    for (size_t y = first; y < end; ++y) {
      plain_[(y - first) * stride] = 0;
      std::memcpy(&plain_[(y - first) * stride + 1], source.row(y, current_), layout_.row_bytes);
    }
  }

  // plain_ deflated into plain_out_: by zlib's search for long matches, or,
  // where a lead of the rows says libdeflate packs them as small, by
  // libdeflate's, in half the time on much artwork (not all: on a dithered
  // gradient its bytes are 4 % more). The lead's zlib bytes begin the
  // block either way, so that only libdeflate's try of it is spent.
  std::string deflate_plain(size_t size, bool last, size_t header) {
    const size_t stride = layout_.row_bytes + 1;
    const size_t lead = size / stride / kLeadParts * stride;
    if (size <= kBothWaysUpTo) {
      // zlib's own settings, as well, find a few bytes more on some icons.
      std::string problem = plain_deflater_.compress(plain_.data(), size, last, header, plain_out_);
      if (problem.empty()) problem = default_deflater_.compress(plain_.data(), size, last, header, sample_out_);
      if (problem.empty() && sample_out_.size() < plain_out_.size()) std::swap(plain_out_, sample_out_);
      return problem;
    }
    if (options_.search != DeflateSearch::RunLength || lead == 0)
      return plain_deflater_.compress(plain_.data(), size, last, header, plain_out_);
    plain_out_.resize(header);
    std::string problem = plain_deflater_.start();
    if (problem.empty()) problem = plain_deflater_.more(plain_.data(), lead, false, plain_out_);
    if (problem.empty()) problem = artwork_deflater_.compress(plain_.data(), lead, 0, sample_out_);
    if (!problem.empty()) return problem;
    const size_t rest_at = plain_out_.size();
    if (double(sample_out_.size()) <= kLibdeflateCloseEnough * double(rest_at - header)) {
      problem = artwork_deflater_.compress(plain_.data() + lead, size - lead, rest_at, plain_out_);
      if (!problem.empty()) return problem;
      if ((last || open_end(rest_at, plain_out_)) &&
          inflates_to(plain_out_, rest_at, !last, plain_.data() + lead, size - lead))
        return "";
      plain_out_.resize(rest_at);
    }
    return plain_deflater_.more(plain_.data() + lead, size - lead, last, plain_out_);
  }

  // Whether the piece of out[from...] that libdeflate wrote, opened or not,
  // inflates to the `size` bytes at `data`: it starts afresh, so it inflates
  // alone. An inflate is cheap beside the deflate, and a file whose image
  // data a fault in the walk broke would be a picture lost.
  bool inflates_to(PageBytes& out, size_t from, bool opened, const uint8_t* data, size_t size) {
    static const uint8_t kFinalEmptyBlock[] = {0x01, 0x00, 0x00, 0xff, 0xff};
    if (!decompressor_) decompressor_.reset(libdeflate_alloc_decompressor());
    if (!decompressor_) return false;
    const size_t end = out.size();
    if (opened) out.insert(out.end(), kFinalEmptyBlock, kFinalEmptyBlock + sizeof kFinalEmptyBlock);
    sample_out_.resize(size);
    size_t made = 0;
    const bool inflated = libdeflate_deflate_decompress(decompressor_.get(), out.data() + from, out.size() - from,
                                                        sample_out_.data(), size, &made) == LIBDEFLATE_SUCCESS;
    out.resize(end);
    return inflated && made == size && std::memcmp(sample_out_.data(), data, size) == 0;
  }

  // Whether the rows unfiltered may compress smaller than filtered, or surely
  // do, by a quick deflate of both ways of the block's middle rows.
  // A sample of a row or two misses what repeats from row to row (a
  // gradient, a dithered area), which the unfiltered way's matches find:
  // where its filtered bytes pack well already, which a photograph's never
  // do, the judgement is made again, and the block's closer samples taken,
  // on at least kFewestSampledRows.
  PlainOdds plain_odds(const RowSource& source, size_t first, size_t end) {
    fewest_sampled_ = 1;
    packs_well_ = false;
    const PlainOdds odds = sample_odds(source, first, end, packs_well_);
    if (odds == PlainOdds::Wins || !packs_well_ || sampled_rows(first, end, kSampleParts) >= kFewestSampledRows)
      return odds;
    fewest_sampled_ = kFewestSampledRows;
    return sample_odds(source, first, end, packs_well_);
  }

  size_t sampled_rows(size_t first, size_t end, size_t parts) const {
    return std::min(end - first, std::max(fewest_sampled_, (end - first) / parts));
  }

  PlainOdds sample_odds(const RowSource& source, size_t first, size_t end, bool& packs_well) {
    const size_t stride = layout_.row_bytes + 1;
    const size_t sampled = sampled_rows(first, end, kSampleParts);
    const size_t from = first + (end - first - sampled) / 2;
    read_plain(source, from, from + sampled);
    size_t bytes[2] = {0, 0};
    const uint8_t* ways[2] = {filtered_.data() + (from - first) * stride, plain_.data()};
    for (int way = 0; way < 2; ++way) {
      if (!sample_deflater_.compress(ways[way], sampled * stride, true, 0, sample_out_).empty()) return PlainOdds::May;
      bytes[way] = sample_out_.size();
    }
    packs_well = bytes[0] * kPacksWell < sampled * stride;
    if (double(bytes[1]) < kPlainWins * double(bytes[0])) return PlainOdds::Wins;
    return double(bytes[1]) < kPlainMayWin * double(bytes[0]) ? PlainOdds::May : PlainOdds::Loses;
  }

  // Where the quick sample leaves it open, a larger one of the middle rows,
  // deflated both ways as the block would be. Deflate's level 1 on a few
  // rows misjudges both artwork (the unfiltered way gains most from the full
  // search) and noise (it gains nothing). Rows that filtered deflate to a
  // sliver of their size (flat colour, a mask) leave the unfiltered way a
  // few bytes to win at most, for as much time as a block of artwork.
  // The same rows are first tried as a 32nd of the block, which settles
  // most photographs at a quarter of the cost.
  PlainOdds closer_odds(const RowSource& source, size_t first, size_t end) {
    for (const size_t parts : {kSampleParts, kCloseSampleParts}) {
      double ratio = 0;
      if (!deflate_sample(source, first, end, parts, ratio)) return PlainOdds::May;
      if (ratio >= (parts == kSampleParts ? kPlainSurelyLoses : kPlainCloseEnough)) return PlainOdds::Loses;
      if (parts == kCloseSampleParts) return ratio < kPlainSurelyWins ? PlainOdds::Wins : PlainOdds::May;
    }
    return PlainOdds::May;
  }

  // One row of `parts` in the block's middle, deflated both ways as the
  // block would be: the unfiltered bytes over the filtered ones into `ratio`,
  // past any other way's for a filtered sliver. False when deflate fails.
  bool deflate_sample(const RowSource& source, size_t first, size_t end, size_t parts, double& ratio) {
    const size_t stride = layout_.row_bytes + 1;
    const size_t sampled = sampled_rows(first, end, parts);
    const size_t from = first + (end - first - sampled) / 2;
    if (!filtered_deflater_.compress(filtered_.data() + (from - first) * stride, sampled * stride, true, 0, sample_out_)
             .empty())
      return false;
    const size_t filtered_bytes = sample_out_.size();
    if (filtered_bytes * kSliver < sampled * stride) {
      ratio = 1e9;
      return true;
    }
    read_plain(source, from, from + sampled);
    if (!plain_deflater_.compress(plain_.data(), sampled * stride, true, 0, sample_out_).empty()) return false;
    ratio = double(sample_out_.size()) / double(filtered_bytes);
    return true;
  }

  const PngBlockPlan& layout_;
  const PngEncodeOptions& options_;
  size_t fewest_sampled_ = 1;  // rows a sample of this block takes at least
  bool packs_well_ = false;    // its filtered sample packs well
  const std::vector<uint8_t> zero_row_;
  std::vector<uint8_t> scratch_;
  host::PixelBytes above_, current_;
  PageBytes filtered_, plain_, sample_out_, plain_out_;
  Deflater filtered_deflater_, plain_deflater_, sample_deflater_, default_deflater_;
  FinalDeflater final_deflater_, artwork_deflater_;
  struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor_;
};

// Blocks are encoded on worker threads in any order and handed to the sink
// in file order as soon as each one is ready.
class ParallelBlocks {
 public:
  // Blocks of `ready` that are done are taken as they are.
  ParallelBlocks(const PngPixels& pixels, const PngBlockPlan& layout, const PngEncodeOptions& options,
                 std::vector<PngBlock> ready)
      : pixels_(pixels), layout_(layout), options_(options), blocks_(std::move(ready)) {
    blocks_.resize(layout.blocks);
    for (const PngBlock& b : blocks_) todo_.push_back(!b.done);
  }

  // How many blocks are left to encode.
  size_t left() const { return size_t(std::count(todo_.begin(), todo_.end(), true)); }

  ~ParallelBlocks() {
    stop_ = true;
    for (std::thread& t : workers_) t.join();
  }

  void start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  // Waits for block `index`; the caller may take its bytes.
  PngBlock& wait(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return blocks_[index].done; });
    return blocks_[index];
  }

 private:
  void work() {
    BlockEncoder encoder(layout_, options_);
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= blocks_.size() || stop_) return;
      if (!todo_[index]) continue;
      PngBlock result;
      try {
        encoder.encode(pixels_, index, result);
      } catch (const std::bad_alloc&) {
        result = PngBlock{};
        result.error = "out of memory";
      }
      std::lock_guard<std::mutex> lock(mutex_);
      result.done = true;
      blocks_[index] = std::move(result);
      ready_.notify_all();
    }
  }

  const PngPixels& pixels_;
  const PngBlockPlan& layout_;
  const PngEncodeOptions& options_;
  std::vector<PngBlock> blocks_;
  std::vector<bool> todo_;  // read by every worker, never written once they run
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::thread> workers_;
};

uint8_t zlib_level_flags(const PngEncodeOptions& o) {
  if (o.search == DeflateSearch::RunLength || o.level < 2) return 0;
  if (o.level < 6) return 1;
  return o.level == 6 ? 2 : 3;
}

std::string check(const PngPixels& p, const PngEncodeOptions& o) {
  if (p.width <= 0 || p.height <= 0 || uint32_t(p.width) > kMaxSide || uint32_t(p.height) > kMaxSide)
    return "cannot encode a " + std::to_string(p.width) + " x " + std::to_string(p.height) + " image";
  if (p.channels < 1 || p.channels > 4) return "cannot encode " + std::to_string(p.channels) + " channels";
  if (p.bit_depth != 8 && p.bit_depth != 16) return "cannot encode " + std::to_string(p.bit_depth) + "-bit samples";
  if (!p.samples) return "no pixels to encode";
  if (o.level < 0 || o.level > 9) return "zlib level " + std::to_string(o.level) + " is not 0 to 9";
  return "";
}

}  // namespace

// A block's deflate refers to nothing before it: the bytes before it are
// filtered one of two ways, which the block cannot know when it is made
// beside the others, and 32 KiB of lost context cost little in a block of
// hundreds.
size_t PngBlockPlan::lead_rows(size_t) const { return 0; }

size_t PngBlockPlan::first_row_read(size_t index) const {
  const size_t first = index * rows_per_block - lead_rows(index);
  return first == 0 ? 0 : first - 1;  // the row above the first is its filters' reference
}

size_t PngBlockPlan::end_row(size_t index) const { return std::min(height, (index + 1) * rows_per_block); }

unsigned png_threads(const PngEncodeOptions& options) {
  return options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
}

std::string plan_png_blocks(const PngPixels& pixels, const PngEncodeOptions& options, PngBlockPlan& layout) {
  if (std::string problem = check(pixels, options); !problem.empty()) return problem;
  layout = PngBlockPlan{};
  layout.height = size_t(pixels.height);
  layout.bpp = size_t(pixels.channels) * size_t(pixels.bit_depth / 8);
  layout.row_bytes = size_t(pixels.width) * layout.bpp;
  layout.own_pages = layout.row_bytes * layout.height >= kOwnPagesFrom;
  size_t block_bytes = options.block_bytes;
  if (block_bytes == 0) {
    // From the image alone, so that the file's bytes are the same on any
    // machine at any thread count: about 16 blocks, enough for the cores
    // of most machines, each large enough that its own start costs little.
    const size_t total = (layout.row_bytes + 1) * size_t(pixels.height);
    block_bytes = total <= kOneBlockUpTo ? total : std::clamp<size_t>(total / kBlocksAimedAt, kSmallestBlock, kLargestBlock);
  }
  layout.rows_per_block = std::max<size_t>(1, block_bytes / (layout.row_bytes + 1));
  // zlib counts a block's input in 32 bits.
  layout.rows_per_block = std::min(layout.rows_per_block, size_t{0x7fffffff} / (layout.row_bytes + 1));
  if (layout.rows_per_block == 0) return "the image's rows are too long to encode";
  layout.blocks = (size_t(pixels.height) + layout.rows_per_block - 1) / layout.rows_per_block;
  // zlib's header: deflate with a 32 KiB window, no dictionary, a check value.
  layout.zlib_header = {0x78, static_cast<uint8_t>(zlib_level_flags(options) << 6)};
  layout.zlib_header[1] =
      static_cast<uint8_t>(layout.zlib_header[1] + (31 - (0x78 * 256 + layout.zlib_header[1]) % 31) % 31);
  return "";
}

PngBlock encode_png_block(const PngPixels& pixels, const PngBlockPlan& plan, const PngEncodeOptions& options,
                          size_t index) {
  PngBlock block;
  BlockEncoder(plan, options).encode(pixels, index, block);
  block.done = true;
  return block;
}

class PngBlockEncoder::Work : public BlockEncoder {
  using BlockEncoder::BlockEncoder;
};

PngBlockEncoder::PngBlockEncoder(const PngBlockPlan& plan, const PngEncodeOptions& options)
    : work_(std::make_unique<Work>(plan, options)) {}

PngBlockEncoder::~PngBlockEncoder() = default;

PngBlock PngBlockEncoder::encode(const PngPixels& pixels, size_t index) {
  PngBlock block;
  work_->encode(pixels, index, block);
  block.done = true;
  return block;
}

std::string png_head(const PngPixels& pixels, const PngMetadata& metadata, std::vector<uint8_t>& head) {
  head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  {
    static const uint8_t kColourType[] = {0, 0, 4, 2, 6};
    std::vector<uint8_t> ihdr;
    put_u32(ihdr, uint32_t(pixels.width));
    put_u32(ihdr, uint32_t(pixels.height));
    ihdr.push_back(uint8_t(pixels.bit_depth));
    ihdr.push_back(kColourType[pixels.channels]);
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering
    ihdr.push_back(0);  // not interlaced
    const std::vector<uint8_t> c = chunk("IHDR", ihdr);
    head.insert(head.end(), c.begin(), c.end());
  }
  return metadata_chunks(metadata, head);
}

namespace {

// The IDAT chunk of a block's bytes, which may end with the stream's trailer.
bool write_idat(const PngSink& sink, PageBytes& data, uint32_t crc) {
  if (data.size() > 0x7fffffff - 4) return false;
  std::vector<uint8_t> framing;
  put_u32(framing, static_cast<uint32_t>(data.size()));
  framing.insert(framing.end(), {'I', 'D', 'A', 'T'});
  put_u32(data, crc);
  const bool written = sink(framing.data(), framing.size()) && sink(data.data(), data.size());
  PageBytes().swap(data);
  return written;
}

}  // namespace

bool write_png_block(const PngSink& sink, PngBlock& block) {
  const bool written = write_idat(sink, block.deflated, block.crc);
  block.in_file = written;
  return written;
}

PngEncodeResult encode_png(const PngPixels& pixels, const PngMetadata& metadata, const PngSink& sink,
                           const PngEncodeOptions& options, std::vector<PngBlock> ready) {
  PngBlockPlan layout;
  if (std::string problem = plan_png_blocks(pixels, options, layout); !problem.empty()) return {problem};
  if (ready.empty() || !ready[0].in_file) {
    std::vector<uint8_t> head;
    if (std::string problem = png_head(pixels, metadata, head); !problem.empty()) return {problem};
    if (!sink(head.data(), head.size())) return {"write error"};
  }

  ParallelBlocks work(pixels, layout, options, std::move(ready));
  work.start(static_cast<unsigned>(std::min<size_t>(png_threads(options), work.left())));

  uint32_t adler = 1;
  for (size_t i = 0; i < layout.blocks; ++i) {
    PngBlock& block = work.wait(i);
    if (!block.error.empty()) return {block.error};
    PageBytes& data = block.deflated;
    adler = i == 0 ? block.adler : adler32_combine(adler, block.adler, static_cast<z_off_t>(block.filtered_bytes));
    if (block.in_file) continue;
    uint32_t crc = block.crc;
    if (i + 1 == layout.blocks) {  // the stream's trailer ends the last chunk
      put_u32(data, adler);
      crc = libdeflate_crc32(crc, data.data() + data.size() - 4, 4);
    }
    if (data.size() > 0x7fffffff) return {"a block of image data is too large"};
    if (!write_idat(sink, data, crc)) return {"write error"};
  }
  static const uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (!sink(kEnd, sizeof kEnd)) return {"write error"};
  return {};
}

PngMetadata png_metadata_of(const Metadata& metadata) {
  PngMetadata m;
  m.icc_profile = metadata.icc;
  m.exif = metadata.exif;
  // An orientation that came without EXIF (a TIFF tag, say) is kept in one.
  if (m.exif.empty() && metadata.orientation && *metadata.orientation != 1)
    m.exif = exif_holding_orientation(*metadata.orientation);
  m.xmp.assign(metadata.xmp.begin(), metadata.xmp.end());
  for (const TextEntry& t : metadata.text) m.texts.push_back({t.keyword, t.text});
  auto per_metre = [](const std::optional<double>& per_mm) -> uint32_t {
    if (!per_mm || !(*per_mm > 0) || *per_mm * 1000 > 4294967295.0) return 0;
    return static_cast<uint32_t>(std::lround(*per_mm * 1000));
  };
  m.pixels_per_metre_x = per_metre(metadata.x_pixels_per_mm);
  m.pixels_per_metre_y = per_metre(metadata.y_pixels_per_mm);
  return m;
}

PngPixels png_pixels_of(const Picture& picture) {
  return {picture.width, picture.height, picture.bands, picture.format == SampleFormat::U16 ? 16 : 8,
          picture.pixels.data(), 0, {}};
}

PngEncodeResult encode_png(const Picture& picture, const PngSink& sink, const PngEncodeOptions& options,
                           std::vector<PngBlock> ready) {
  if (picture.format == SampleFormat::F32) return {"PNG has no floating-point samples"};
  if (picture.width > 0 && picture.height > 0 && picture.pixels.size() != picture.byte_size())
    return {"the picture holds " + std::to_string(picture.pixels.size()) + " bytes, not " +
            std::to_string(picture.byte_size())};
  return encode_png(png_pixels_of(picture), png_metadata_of(picture.metadata), sink, options, std::move(ready));
}

PngEncodeResult encode_png_to_memory(const PngPixels& pixels, const PngMetadata& metadata,
                                     std::vector<uint8_t>& out, const PngEncodeOptions& options) {
  out.clear();
  PngEncodeResult result = encode_png(
      pixels, metadata,
      [&out](const uint8_t* data, size_t size) {
        out.insert(out.end(), data, data + size);
        return true;
      },
      options);
  if (!result.ok()) out.clear();
  return result;
}

}  // namespace cli
