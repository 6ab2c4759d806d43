#include "files/heif/heif_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libheif/heif.h>

#include "files/exif_facts.h"
#include "files/row_sink.h"

namespace cli {
namespace {

constexpr double kDefaultPixelsPerMm = 1.0;  // what libvips reports for a HEIF file
constexpr char kExifHeader[] = "Exif\0\0";
constexpr size_t kExifHeaderSize = 6;
constexpr size_t kExifOffsetSize = 4;  // before a HEIF file's EXIF block: where its TIFF header lies
constexpr char kXmpStart[] = "<x:xmpmeta";

struct ContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleRelease>;
using ImagePtr = std::unique_ptr<heif_image, ImageRelease>;

bool has_prefix(const std::vector<uint8_t>& bytes, const char* prefix, size_t size) {
  return bytes.size() >= size && std::memcmp(bytes.data(), prefix, size) == 0;
}

// The metadata blocks as libvips names them: EXIF past its offset, XMP where
// a MIME block starts as an XMP packet does; false where libvips might give
// other than this (two blocks of a kind, an EXIF block not read plainly).
bool read_metadata(heif_image_handle* handle, Metadata& m) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  std::vector<heif_item_id> ids(size_t(count > 0 ? count : 0));
  if (count > 0) heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  int exif_blocks = 0, xmp_blocks = 0;
  for (const heif_item_id id : ids) {
    const char* type = heif_image_handle_get_metadata_type(handle, id);
    std::vector<uint8_t> block(heif_image_handle_get_metadata_size(handle, id));
    if (!type || heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return false;
    if (strcasecmp(type, "exif") == 0) {
      if (block.size() > kExifOffsetSize) block.erase(block.begin(), block.begin() + kExifOffsetSize);
      m.exif = std::move(block);
      ++exif_blocks;
    } else if (strcasecmp(type, "mime") == 0 && has_prefix(block, kXmpStart, sizeof kXmpStart - 1)) {
      m.xmp = std::move(block);
      ++xmp_blocks;
    }
  }
  if (exif_blocks > 1 || xmp_blocks > 1) return false;
  if (has_prefix(m.exif, kExifHeader, kExifHeaderSize)) m.exif.erase(m.exif.begin(), m.exif.begin() + kExifHeaderSize);
  // libheif turns the picture as its container says; libvips then drops the EXIF orientation.
  return m.exif.empty() || exif_facts(m.exif).ok;
}

// The embedded profile, where it is one for RGB; false for one for another space.
bool read_profile(heif_image_handle* handle, Metadata& m) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return true;
  m.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
  if (heif_image_handle_get_raw_color_profile(handle, m.icc.data()).code != heif_error_Ok) return false;
  return m.icc.size() >= 20 && std::memcmp(m.icc.data() + 16, "RGB ", 4) == 0;
}

// The decoded picture, as libvips asks libheif for it; its rows and their
// stride in `rows`. Null when it does not decode to the picture's size.
struct Decoded {
  ImagePtr image;
  const uint8_t* rows = nullptr;
  size_t stride = 0;
};

// The picture's size and bands, which decoding needs.
struct Shape {
  int width, height, bands;
  size_t row_bytes() const { return size_t(width) * size_t(bands); }
};

Decoded decode(heif_image_handle* handle, const Shape& picture) {
  Decoded out;
  heif_image* image = nullptr;
  const heif_chroma chroma = picture.bands == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
  if (heif_decode_image(handle, &image, heif_colorspace_RGB, chroma, nullptr).code != heif_error_Ok) return out;
  out.image.reset(image);
  int stride = 0;
  const uint8_t* rows = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  if (rows && heif_image_get_width(image, heif_channel_interleaved) == picture.width &&
      heif_image_get_height(image, heif_channel_interleaved) == picture.height &&
      heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved) == 8 &&
      stride > 0 && size_t(stride) >= picture.row_bytes()) {
    out.rows = rows;
    out.stride = size_t(stride);
  }
  return out;
}

// Puts the decoded rows into the feed, a band at a time; false when no one wants them.
bool put_rows(const Decoded& decoded, int height, size_t row_bytes, RowSink& feed) {
  constexpr int kBand = 64;
  std::vector<uint8_t> band;
  for (int y = 0; y < height; y += kBand) {
    const int count = std::min(kBand, height - y);
    const uint8_t* first = decoded.rows + size_t(y) * decoded.stride;
    if (decoded.stride != row_bytes) {
      band.resize(size_t(count) * row_bytes);
      for (int i = 0; i < count; ++i)
        std::memcpy(band.data() + size_t(i) * row_bytes, first + size_t(i) * decoded.stride, row_bytes);
      first = band.data();
    }
    if (!feed.put(first, count)) return false;
  }
  return true;
}

}  // namespace

bool looks_like_heif(const std::vector<uint8_t>& file) {
  return file.size() >= 12 && std::memcmp(file.data() + 4, "ftyp", 4) == 0;
}

std::optional<ReadOutcome> read_plain_heif(const std::vector<uint8_t>& file, const ReadOptions& options,
                                           const ProgressFunction& progress, const HandOver* hand_over) {
  if (!looks_like_heif(file)) return std::nullopt;
  ContextPtr context(heif_context_alloc());
  heif_image_handle* primary = nullptr;
  if (!context ||
      heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr).code !=
          heif_error_Ok ||
      heif_context_get_number_of_top_level_images(context.get()) != 1 ||
      heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok)
    return std::nullopt;
  HandlePtr handle(primary);
  const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
  const int chroma_bits = heif_image_handle_get_chroma_bits_per_pixel(handle.get());
  if (luma_bits != 8 || (chroma_bits != 8 && chroma_bits != -1)) return std::nullopt;

  ReadOutcome outcome;
  Picture& picture = outcome.picture.emplace();
  picture.width = heif_image_handle_get_width(handle.get());
  picture.height = heif_image_handle_get_height(handle.get());
  picture.bands = heif_image_handle_has_alpha_channel(handle.get()) ? 4 : 3;
  picture.format = SampleFormat::U8;
  if (picture.width <= 0 || picture.height <= 0) return std::nullopt;
  Metadata& m = picture.metadata;
  if (!read_metadata(handle.get(), m) || !read_profile(handle.get(), m)) return std::nullopt;
  m.x_pixels_per_mm = m.y_pixels_per_mm = kDefaultPixelsPerMm;

  std::string refused = too_large(picture.width, picture.height, options);
  if (refused.empty() && options.admit) refused = options.admit(uint64_t(picture.width) * uint64_t(picture.height), 1);
  if (!refused.empty()) {
    ReadOutcome failed;
    failed.error = std::move(refused);
    return failed;
  }
  // With room for the alpha channel the run adds in place.
  picture.pixels.reserve(size_t(picture.width) * size_t(picture.height) * 4);
  picture.pixels.resize(picture.byte_size());
  if (hand_over) {
    // libheif gives the whole picture at once, so the picture is handed over
    // before it is decoded: the run starts meanwhile and waits for its rows.
    const Shape shape{picture.width, picture.height, picture.bands};
    if (progress) progress(1.0);
    RowSink& feed = (*hand_over)(outcome, 0);  // takes the outcome
    const Decoded decoded = decode(handle.get(), shape);
    feed.finish(decoded.rows && put_rows(decoded, shape.height, shape.row_bytes(), feed));
    return std::nullopt;
  }
  const Decoded decoded = decode(handle.get(), {picture.width, picture.height, picture.bands});
  if (!decoded.rows) return std::nullopt;
  for (int y = 0; y < picture.height; ++y)
    std::memcpy(picture.pixels.data() + size_t(y) * picture.row_bytes(), decoded.rows + size_t(y) * decoded.stride,
                picture.row_bytes());
  if (progress) progress(1.0);
  return outcome;
}

}  // namespace cli
