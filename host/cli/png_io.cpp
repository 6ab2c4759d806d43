#include "host/cli/png_io.h"

#include "host/cli/png_encoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

// libpng reports errors through C callbacks that must not throw: they note
// what happened here and longjmp back to the setjmp of the call in progress.
struct ErrorSink {
  char message[256] = "";
  bool truncated = false;
  int saved_errno = 0;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (a bad CRC in an ancillary chunk, say) don't stop the work.
void on_png_warning(png_structp, png_const_charp) {}

// The bytes of the file: a regular file read as libpng asks, anything else
// (a FIFO, a device) read whole beforehand so that its wait is bounded.
struct InputSource {
  std::FILE* file = nullptr;
  const std::vector<uint8_t>* bytes = nullptr;
  size_t offset = 0;
};

void read_from_source(png_structp png, png_bytep into, size_t size) {
  auto* source = static_cast<InputSource*>(png_get_io_ptr(png));
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  if (source->bytes) {
    if (source->bytes->size() - source->offset >= size) {
      std::memcpy(into, source->bytes->data() + source->offset, size);
      source->offset += size;
      return;
    }
  } else {
    if (std::fread(into, 1, size, source->file) == size) return;
    if (std::ferror(source->file)) {
      sink->saved_errno = errno;
      png_error(png, "read error");
    }
  }
  sink->truncated = true;
  png_error(png, "unexpected end of file");
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class PngReadStruct {
 public:
  explicit PngReadStruct(ErrorSink& sink)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~PngReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReadStruct(const PngReadStruct&) = delete;
  PngReadStruct& operator=(const PngReadStruct&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_;
};

struct Layout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  size_t row_bytes = 0;
  size_t stored_row_bytes = 0;  // as the file packs a row, before any expansion
  bool from_16_bits = false;
};

// The functions that call setjmp hold no C++ objects of their own, so a
// longjmp out of libpng skips no destructor; everything they fill belongs to
// the caller.

// Reads the header and asks for 8-bit samples with palette and colour key
// expanded; false on a libpng error.
bool read_header(png_structp png, png_infop info, Layout& layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  layout.stored_row_bytes = png_get_rowbytes(png, info);
  layout.from_16_bits = png_get_bit_depth(png, info) == 16;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.channels = png_get_channels(png, info);
  layout.row_bytes = png_get_rowbytes(png, info);
  return true;
}

bool read_rows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

std::string describe_failure(const ErrorSink& sink) {
  if (sink.truncated) return "truncated PNG file";
  if (sink.saved_errno != 0) return std::strerror(sink.saved_errno);
  return std::string("corrupt PNG file (") + sink.message + ")";
}

ReadResult read_failure(std::string error) { return {std::nullopt, std::move(error)}; }

std::optional<host::PixelFormat> format_of(int channels) {
  switch (channels) {
    case 1: return host::PixelFormat::Gray;
    case 2: return host::PixelFormat::GrayAlpha;
    case 3: return host::PixelFormat::Rgb;
    case 4: return host::PixelFormat::Rgba;
    default: return std::nullopt;
  }
}

// Reads all of a FIFO or device into `bytes`, waiting no longer than the
// deadline; "" or why not.
std::string read_whole(int fd, const ReadOptions& options, std::vector<uint8_t>& bytes) {
  using Clock = std::chrono::steady_clock;
  uint8_t buffer[1 << 16];
  for (;;) {
    // Poll first: a FIFO that no writer has opened yet reads as empty.
    const auto now = Clock::now();
    if (now >= options.deadline) return "no data came in time";
    const long long ms = std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(options.deadline - now).count(), INT_MAX);
    pollfd entries[2] = {{fd, POLLIN, 0}, {options.cancel_fd, POLLIN, 0}};
    int ready = poll(entries, 2, static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::strerror(errno);
    if (entries[1].revents != 0) return "interrupted";
    if (ready == 0) continue;
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) return "";
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return std::strerror(errno);
      if (bytes.size() + static_cast<size_t>(n) > kMaxInputBytes)
        return "more than " + std::to_string(kMaxInputBytes >> 20) + " MiB of input";
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
  }
}

}  // namespace

ReadResult read_png(const std::string& path, const ReadOptions& options) {
  // O_NONBLOCK: opening a FIFO does not wait for its writer; the wait comes
  // later, bounded by the deadline.
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return read_failure(std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return read_failure(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return read_failure(std::strerror(EISDIR));
  if (isatty(fd.get())) return read_failure("refusing to read an image from a terminal");

  InputSource source;
  std::vector<uint8_t> bytes;
  FilePtr file;
  uint64_t file_size = 0;
  if (S_ISREG(st.st_mode)) {
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    file.reset(fdopen(fd.get(), "rb"));
    if (!file) return read_failure(std::strerror(errno));
    fd.release();
    source.file = file.get();
    file_size = static_cast<uint64_t>(st.st_size);
  } else {
    std::string error = read_whole(fd.get(), options, bytes);
    if (!error.empty()) return read_failure(error);
    source.bytes = &bytes;
    file_size = bytes.size();
  }

  png_byte signature[8];
  for (size_t i = 0; i < sizeof signature; ++i) signature[i] = 0;
  size_t got = 0;
  if (source.bytes) {
    got = std::min(bytes.size(), sizeof signature);
    std::memcpy(signature, bytes.data(), got);
    source.offset = got;
  } else {
    got = std::fread(signature, 1, sizeof signature, source.file);
    if (std::ferror(source.file)) return read_failure(std::strerror(errno));
  }
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0)
    return read_failure("not a PNG file");

  ErrorSink sink;
  PngReadStruct reader(sink);
  if (!reader.ok()) return read_failure("out of memory");
  png_set_read_fn(reader.png(), &source, read_from_source);
  // No chunk but the image's own is needed, so none other costs memory: text,
  // profiles, palettes of suggestions and the like are skipped unread.
  png_set_keep_unknown_chunks(reader.png(), PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_chunk_malloc_max(reader.png(), kMaxPngChunkBytes);
  png_set_chunk_cache_max(reader.png(), 1000);

  Layout layout;
  if (!read_header(reader.png(), reader.info(), layout)) return read_failure(describe_failure(sink));
  if (layout.width > kMaxPngSide || layout.height > kMaxPngSide ||
      uint64_t{layout.width} * layout.height > kMaxPngPixels)
    return read_failure("image too large (" + std::to_string(layout.width) + " x " +
                        std::to_string(layout.height) + " pixels)");
  auto format = format_of(layout.channels);
  if (!format || layout.row_bytes != size_t{layout.width} * layout.channels)
    return read_failure("unsupported PNG layout");
  // Deflate packs at most 1032 bytes into one, so a file smaller than that
  // share of its rows cannot hold them: refused before its canvas is made.
  const uint64_t stored_bytes = uint64_t{layout.height} * (1 + layout.stored_row_bytes);
  if (file_size < stored_bytes / kMaxDeflateRatio)
    return read_failure("truncated PNG file (" + std::to_string(file_size) + " bytes cannot hold a " +
                        std::to_string(layout.width) + " x " + std::to_string(layout.height) + " image)");

  DecodedPng image;
  std::vector<png_bytep> rows;
  try {
    image.pixels.resize(layout.row_bytes * layout.height);
    rows.resize(layout.height);
  } catch (const std::bad_alloc&) {
    return read_failure("out of memory");
  }
  for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = image.pixels.data() + y * layout.row_bytes;
  if (!read_rows(reader.png(), reader.info(), rows.data())) return read_failure(describe_failure(sink));

  image.width = static_cast<int>(layout.width);
  image.height = static_cast<int>(layout.height);
  image.format = *format;
  image.reduced_from_16_bits = layout.from_16_bits;
  return {std::move(image), ""};
}

WriteResult write_png(OutputFile& output, const std::vector<uint8_t>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4)
    return {"the pixels do not make a " + std::to_string(width) + " x " + std::to_string(height) +
            " RGBA image"};
  const PngEncodeResult encoded = encode_png(
      PngPixels{width, height, 4, 8, rgba.data()}, {},
      [&output](const uint8_t* data, size_t size) { return output.write(data, size); });
  if (!encoded.ok()) return {!output.error().empty() ? output.error() : encoded.error};
  if (!output.commit()) return {output.error()};
  return {};
}

std::vector<uint8_t> to_rgba(host::PixelFormat format, const std::vector<uint8_t>& pixels) {
  const size_t bpp = static_cast<size_t>(host::bytes_per_pixel(format));
  const size_t count = pixels.size() / bpp;
  std::vector<uint8_t> rgba(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = &pixels[i * bpp];
    uint8_t* out = &rgba[i * 4];
    switch (format) {
      case host::PixelFormat::Rgba: out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = in[3]; break;
      case host::PixelFormat::Rgb: out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255; break;
      case host::PixelFormat::GrayAlpha: out[0] = out[1] = out[2] = in[0], out[3] = in[1]; break;
      case host::PixelFormat::Gray: out[0] = out[1] = out[2] = in[0], out[3] = 255; break;
    }
  }
  return rgba;
}

}  // namespace cli
