#include "files/webp/webp_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <webp/decode.h>
#include <webp/demux.h>

#include "files/exif_facts.h"
#include "files/row_sink.h"

namespace cli {
namespace {

constexpr double kDefaultPixelsPerMm = 1.0;  // what libvips reports for a WebP file
constexpr int kMaxWebpSide = 16383;           // lossless headers can claim one more, which libvips refuses
constexpr char kExifHeader[] = "Exif\0\0";
constexpr size_t kExifHeaderSize = 6;
// How much of the picture is decoded before it is handed over.
constexpr size_t kFirstRowsBytes = 8 << 20;
// How much more of the file the incremental decoder is given at a time.
constexpr size_t kFeedStep = 64 << 10;

struct DemuxDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
using DemuxPtr = std::unique_ptr<WebPDemuxer, DemuxDelete>;

struct IDecoderDelete {
  void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};
using IDecoderPtr = std::unique_ptr<WebPIDecoder, IDecoderDelete>;

// What the container says of a still picture, as libvips reads it.
struct Still {
  int width = 0, height = 0;
  int bands = 3;  // 4 where the format flags say alpha, whatever the bitstream holds
  Metadata metadata;
};

std::vector<uint8_t> chunk_of(WebPDemuxer* demux, const char* fourcc) {
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) return {};
  std::vector<uint8_t> bytes(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);
  return bytes;
}

// The file's one picture and its metadata; nullopt for an animation, a file
// libwebp does not parse whole, a profile for other than RGB, or an EXIF
// block not read plainly here.
std::optional<Still> read_still(const std::vector<uint8_t>& file) {
  const WebPData data = {file.data(), file.size()};
  DemuxPtr demux(WebPDemux(&data));
  if (!demux) return std::nullopt;
  const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  if ((flags & ANIMATION_FLAG) || WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) != 1) return std::nullopt;
  Still still;
  still.width = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  still.height = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return std::nullopt;
  const bool whole = frame.x_offset == 0 && frame.y_offset == 0 && frame.width == still.width &&
                     frame.height == still.height && frame.complete;
  WebPDemuxReleaseIterator(&frame);
  if (!whole || still.width <= 0 || still.height <= 0 || still.width > kMaxWebpSide || still.height > kMaxWebpSide)
    return std::nullopt;
  still.bands = (flags & ALPHA_FLAG) ? 4 : 3;

  Metadata& m = still.metadata;
  m.icc = chunk_of(demux.get(), "ICCP");
  m.exif = chunk_of(demux.get(), "EXIF");
  m.xmp = chunk_of(demux.get(), "XMP ");
  if (!m.icc.empty() && (m.icc.size() < 20 || std::memcmp(m.icc.data() + 16, "RGB ", 4) != 0)) return std::nullopt;
  if (m.exif.size() >= kExifHeaderSize && std::memcmp(m.exif.data(), kExifHeader, kExifHeaderSize) == 0)
    m.exif.erase(m.exif.begin(), m.exif.begin() + kExifHeaderSize);
  m.x_pixels_per_mm = m.y_pixels_per_mm = kDefaultPixelsPerMm;
  // libvips takes the orientation from the EXIF block, but not the resolution.
  if (!m.exif.empty()) {
    const ExifFacts facts = exif_facts(m.exif);
    if (!facts.ok) return std::nullopt;
    m.orientation = facts.orientation;
  }
  return still;
}

// The decoder's settings for the picture's rows, `row_bytes` apart from `into` on.
bool configure(WebPDecoderConfig& config, const Still& still, uint8_t* into, size_t row_bytes, bool threads) {
  if (!WebPInitDecoderConfig(&config)) return false;
  config.options.use_threads = threads ? 1 : 0;
  WebPDecBuffer& output = config.output;
  output.colorspace = still.bands == 4 ? MODE_RGBA : MODE_RGB;
  output.is_external_memory = 1;
  output.u.RGBA.rgba = into;
  output.u.RGBA.stride = int(row_bytes);
  output.u.RGBA.size = row_bytes * size_t(still.height);
  return true;
}

// The whole picture at once into its canvas, libwebp's own threads at it.
VP8StatusCode decode_whole(const std::vector<uint8_t>& file, const Still& still, Picture& picture,
                           size_t canvas_bytes) {
  picture.pixels.reserve(canvas_bytes);
  picture.pixels.resize(picture.byte_size());
  WebPDecoderConfig config;
  if (!configure(config, still, picture.pixels.data(), picture.row_bytes(), true)) return VP8_STATUS_INVALID_PARAM;
  const VP8StatusCode status = WebPDecode(file.data(), file.size(), &config);
  WebPFreeDecBuffer(&config.output);
  return status;
}

// Damaged image data is refused here: libvips, given such a file, now and
// then returns a picture with no error, so it is not left to it.
std::string damage_of(VP8StatusCode status) {
  // libwebp tells the two apart only where the file ends before a partition.
  if (status == VP8_STATUS_NOT_ENOUGH_DATA || status == VP8_STATUS_BITSTREAM_ERROR)
    return "its WebP image data is damaged or cut short";
  return "";
}

// Rows the incremental decoder writes into before they go on: pages of
// their own, each given back once the rows on it are passed on.
class PassingRows {
 public:
  explicit PassingRows(size_t bytes) : size_(std::max<size_t>(bytes, 1)) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~PassingRows() {
    if (data_) munmap(data_, size_);
  }
  PassingRows(const PassingRows&) = delete;
  PassingRows& operator=(const PassingRows&) = delete;
  uint8_t* data() const { return data_; }
  // The bytes before `end` are no longer needed.
  void release_before(size_t end) {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    end = end / page * page;
    if (end > released_) madvise(data_ + released_, end - released_, MADV_DONTNEED);
    released_ = std::max(released_, end);
  }

 private:
  size_t size_;
  uint8_t* data_ = nullptr;
  size_t released_ = 0;
};

// Decodes as the file is given to the decoder a step at a time. The first
// rows go into the canvas; once they are in, the picture is handed over and
// the rest go into the feed as they come. False before a hand-over when the
// file does not decode (after one, the feed is told).
bool decode_early(const std::vector<uint8_t>& file, const Still& still, Picture& picture, size_t canvas_bytes,
                  const std::function<RowSink&(int first_rows)>& hand_over) {
  const size_t row_bytes = picture.row_bytes();
  PassingRows rows(picture.byte_size());
  WebPDecoderConfig config;
  // libwebp's own threads write rows while the count of those done is read here: one thread only.
  if (!rows.data() || !configure(config, still, rows.data(), row_bytes, false)) return false;
  IDecoderPtr decoder(WebPIDecode(nullptr, 0, &config));
  if (!decoder) return false;
  const int height = still.height;
  const int first_rows = int(std::min<size_t>(size_t(height), std::max<size_t>(16, kFirstRowsBytes / row_bytes)));
  RowSink* feed = nullptr;
  int passed = 0;  // rows in the canvas or the feed
  // Until the first rows come, the decoder parses its headers anew on each
  // step (a lossless file's transforms can be most of it): the steps double
  // meanwhile, so that a file is never parsed more than about twice over.
  size_t step = kFeedStep;
  for (size_t given = 0;;) {
    given = std::min(file.size(), given + step);
    const VP8StatusCode status = WebPIUpdate(decoder.get(), file.data(), given);
    int decoded = 0;
    WebPIDecGetRGB(decoder.get(), &decoded, nullptr, nullptr, nullptr);
    step = decoded > 0 ? kFeedStep : step * 2;
    const bool failed = (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) ||
                        (status == VP8_STATUS_SUSPENDED && given == file.size()) ||
                        (status == VP8_STATUS_OK && decoded != height);
    if (failed) {
      if (feed) feed->finish(false);
      return false;
    }
    if (!feed && (decoded >= first_rows || status == VP8_STATUS_OK)) {
      picture.pixels.reserve(canvas_bytes);
      picture.pixels.resize(picture.byte_size());
      std::memcpy(picture.pixels.data(), rows.data(), size_t(decoded) * row_bytes);
      passed = decoded;
      if (decoded == height) return true;
      feed = &hand_over(decoded);
    } else if (feed && decoded > passed) {
      if (!feed->put(rows.data() + size_t(passed) * row_bytes, decoded - passed)) {
        feed->finish(false);
        return false;
      }
      passed = decoded;
    }
    rows.release_before(size_t(passed) * row_bytes);
    if (status == VP8_STATUS_OK) {
      feed->finish(true);
      return false;
    }
  }
}

}  // namespace

bool looks_like_webp(const std::vector<uint8_t>& file) {
  return file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0 && std::memcmp(file.data() + 8, "WEBP", 4) == 0;
}

std::optional<uint64_t> webp_header_pixels(const uint8_t* head, size_t size) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(head, size, &features) != VP8_STATUS_OK) return std::nullopt;
  return uint64_t(features.width) * uint64_t(features.height);
}

std::optional<ReadOutcome> read_plain_webp(const std::vector<uint8_t>& file, const ReadOptions& options,
                                           const ProgressFunction& progress, const HandOver* hand_over) {
  if (!looks_like_webp(file)) return std::nullopt;
  std::optional<Still> still = read_still(file);
  if (!still) return std::nullopt;
  ReadOutcome outcome;
  outcome.error = too_large(still->width, still->height, options);
  if (outcome.error.empty() && options.admit) outcome.error = options.admit(uint64_t(still->width) * still->height, 1);
  if (!outcome.error.empty()) return outcome;

  Picture& picture = outcome.picture.emplace();
  picture.width = still->width;
  picture.height = still->height;
  picture.bands = still->bands;
  picture.format = SampleFormat::U8;
  picture.metadata = std::move(still->metadata);
  // With room for the alpha channel the run adds in place.
  const size_t canvas_bytes = size_t(picture.width) * size_t(picture.height) * 4;
  bool handed_over = false;
  if (hand_over) {
    const std::function<RowSink&(int)> hand_over_rows = [&](int first_rows) -> RowSink& {
      if (progress) progress(1.0);
      handed_over = true;
      return (*hand_over)(outcome, first_rows);
    };
    if (decode_early(file, *still, picture, canvas_bytes, hand_over_rows)) {
      if (progress) progress(1.0);
      return outcome;
    }
    if (handed_over) return std::nullopt;  // the feed has the rest, or its failure
  }
  // Read whole, or an early read that failed before its first rows: the
  // whole decoding then says why.
  const VP8StatusCode status = decode_whole(file, *still, picture, canvas_bytes);
  if (status != VP8_STATUS_OK) {
    std::string damage = damage_of(status);
    if (damage.empty()) return std::nullopt;
    ReadOutcome refused;
    refused.error = std::move(damage);
    return refused;
  }
  if (progress) progress(1.0);
  return outcome;
}

}  // namespace cli
