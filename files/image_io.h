// Image files in and out of nivrel-run, through libvips.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/metadata.h"
#include "files/picture.h"

namespace cli {

class RowFeed;

// Largest image read: bounds the memory the host and plug-in need for it.
constexpr int kMaxSide = 1 << 16;
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
constexpr size_t kMaxInputBytes = size_t{1} << 30;  // read from a pipe, FIFO or device
constexpr uint64_t kMaxDeflateRatio = 1032;         // the most deflate can shrink data

// The formats nivrel-run writes: each can hold an alpha channel.
enum class FileFormat { Png, Webp, Tiff, Avif, Heif, Jxl };

const char* name_of(FileFormat format);       // "PNG", "WebP", ...
const char* extension_of(FileFormat format);  // ".png", ".webp", ...
// A --format value: png, webp, tiff (tif), avif, heif (heic), jxl.
std::optional<FileFormat> format_named(std::string_view name);

// The format an output name asks for by its extension (case-insensitive;
// PNG without one); on failure a one-line reason, e.g. that JPEG cannot hold
// alpha.
struct FormatChoice {
  std::optional<FileFormat> format;
  std::string error;
};
FormatChoice format_for_path(const std::string& path);
// True when the name's extension is one of a format that holds alpha.
bool has_alpha_extension(const std::string& path);

// Sets libvips up for this process (it is loaded on first need, from a
// module of its own): loaders that libvips marks unsafe for untrusted files
// are blocked.
bool start_image_library(const char* argv0, std::string& error);
// The same, deferred to the first read or write that needs libvips (a read
// or write then fails if it won't start). Loading it costs a process tens of
// milliseconds, more than a small PNG file takes, and PNG to PNG never needs it.
void start_image_library_when_needed(const char* argv0);
// Loads libvips now rather than at the first file that needs it.
bool load_image_library(std::string& error);
// The number of threads libvips may use for each image's decoding and encoding.
void set_image_threads(int threads);

// Fraction done, 0..1, of one read or write.
using ProgressFunction = std::function<void(double)>;

struct ReadOptions {
  std::optional<int> page;      // 0-based; nullopt: the first, with a note when there are more
  bool high_precision = false;  // keep 16-bit and float samples (else reduce them to 8 bits)
  // An RGB or RGBA PNG file is read by cli::read_plain_png, a YCbCr JPEG file
  // by cli::read_plain_jpeg, which give the same picture without starting
  // libvips; false: libvips always.
  bool direct_png = true;
  // A pipe, FIFO or device must have given all its bytes by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int cancel_fd = -1;  // once readable, the read gives up ("interrupted")
  // Larger pictures are refused before their pixels are decoded.
  uint64_t max_pixels = kMaxPixels;
  // Also the loaders libvips counts unsafe for files from untrusted sources
  // (JPEG XL, PPM, SVG, PDF, the ImageMagick bridge for BMP, TGA ...).
  bool untrusted_loaders = false;
  // A pipe, FIFO or device giving more than this is refused (the bytes are held).
  size_t max_input_bytes = kMaxInputBytes;
  // Metadata past this many bytes (decompressed) is left out, with a note.
  size_t max_metadata_bytes = kMaxMetadataBytes;
  // Called once the header has told the picture's size, before its pixels
  // are decoded (it may wait); an answer other than "" refuses the file with it.
  std::function<std::string(uint64_t pixels, int bytes_per_sample)> admit;
  // A regular file that the direct readers take comes back once its header
  // and first rows are in, the rest of its rows still being decoded (see
  // ReadOutcome::rows).
  bool early = false;
};

struct ReadOutcome {
  std::optional<Picture> picture;   // RGB or RGBA, set on success
  std::string error;                // one line on failure
  std::vector<std::string> notes;   // what was changed on the way in
  // Set by an early read: the picture's canvas (its pixels' buffer, which
  // has room for an alpha channel) is still being filled. When this says the
  // decoding failed, the file is to be read again without `early`, which
  // gives the outcome a read of it always gives.
  std::shared_ptr<RowFeed> rows;
};

// How a direct reader hands its picture over early: called once, on the
// decoder's thread, with the outcome whose canvas holds the first
// `first_rows` rows (the outcome is taken); the rest go into the feed returned.
using HandOver = std::function<RowFeed&(ReadOutcome& outcome, int first_rows)>;

// Reads `path`, or standard input for "-"; a regular file through its
// descriptor, anything else read whole first (memory then follows the input).
// The picture comes back as RGB(A):
// grey, palette and other colour spaces are converted the way the editor's
// RGB mode conversion would.
ReadOutcome read_picture(const std::string& path, const ReadOptions& options,
                         const ProgressFunction& progress = {});

struct EncodeOutcome {
  std::vector<uint8_t> bytes;      // the file's content, set on success
  std::string error;               // one line on failure
  std::vector<std::string> notes;  // metadata or precision the format could not take
};

// Makes a float picture 16-bit: linear colours get the sRGB curve, alpha
// stays linear. Other pictures are left alone; true when it changed.
bool reduce_float_to_16_bits(Picture& picture);

struct EncodeSettings {
  // 1..100: lossy WebP (alpha kept exact), AVIF, HEIF or JPEG XL at this
  // quality; PNG and TIFF stay lossless. nullopt: lossless.
  std::optional<int> quality;
};

// Encodes with every piece of metadata the format can hold, losslessly
// unless `settings` ask for a quality. Float pictures are stored as 16 bits
// (reduce_float_to_16_bits).
EncodeOutcome encode_picture(const Picture& picture, FileFormat format, const EncodeSettings& settings = {},
                             const ProgressFunction& progress = {});

// True for the formats a quality applies to.
bool is_lossy_capable(FileFormat format);

}  // namespace cli
