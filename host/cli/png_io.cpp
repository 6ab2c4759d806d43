#include "host/cli/png_io.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include <fcntl.h>
#include <png.h>
#include <stdlib.h>  // mkstemp, realpath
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

void read_from_file(png_structp png, png_bytep into, size_t size) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fread(into, 1, size, file) == size) return;
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  if (std::ferror(file)) {
    sink->saved_errno = errno;
    png_error(png, "read error");
  }
  sink->truncated = true;
  png_error(png, "unexpected end of file");
}

void write_to_file(png_structp png, png_bytep data, size_t size) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, size, file) == size) return;
  static_cast<ErrorSink*>(png_get_error_ptr(png))->saved_errno = errno;
  png_error(png, "write error");
}

void flush_nothing(png_structp) {}  // the file is flushed and synced once, at the end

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

class PngWriteStruct {
 public:
  explicit PngWriteStruct(ErrorSink& sink)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~PngWriteStruct() { png_destroy_write_struct(&png_, &info_); }
  PngWriteStruct(const PngWriteStruct&) = delete;
  PngWriteStruct& operator=(const PngWriteStruct&) = delete;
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

bool encode_rgba(png_structp png, png_infop info, const uint8_t* rgba, png_uint_32 width,
                 png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t row_bytes = size_t{width} * 4;
  for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, rgba + y * row_bytes);
  png_write_end(png, info);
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

// A temporary file beside the target; removed on destruction unless it has
// been renamed over the target.
class TemporaryFile {
 public:
  static std::optional<TemporaryFile> create(const std::string& directory, const std::string& name,
                                             std::string& error) {
    std::string pattern = directory + "/." + name + ".XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
      error = "cannot create a temporary file in '" + directory + "': " + std::strerror(errno);
      return std::nullopt;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (!file) {
      error = std::string("cannot open the temporary file: ") + std::strerror(errno);
      close(fd);
      unlink(pattern.c_str());
      return std::nullopt;
    }
    return TemporaryFile(std::move(pattern), file);
  }

  TemporaryFile(TemporaryFile&& o) noexcept
      : path_(std::move(o.path_)), file_(std::move(o.file_)), keep_(o.keep_) {
    o.keep_ = true;
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    file_.reset();
    if (!keep_) unlink(path_.c_str());
  }

  std::FILE* file() const { return file_.get(); }

  // Flushes, syncs and closes the file, then renames it over `target`.
  std::string commit(const std::string& target, mode_t mode) {
    std::FILE* file = file_.get();
    if (std::fflush(file) != 0 || fchmod(fileno(file), mode) != 0 || fsync(fileno(file)) != 0)
      return std::strerror(errno);
    if (std::fclose(file_.release()) != 0) return std::strerror(errno);
    if (std::rename(path_.c_str(), target.c_str()) != 0) return std::strerror(errno);
    keep_ = true;
    return "";
  }

 private:
  TemporaryFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  std::string path_;
  FilePtr file_;
  bool keep_ = false;
};

// The file to replace: where a symbolic link points, or the path itself.
std::string resolve_target(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (real) return real.get();
  }
  return path;
}

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Umask:") {
      std::string octal;
      status >> octal;
      char* end = nullptr;
      unsigned long mask = std::strtoul(octal.c_str(), &end, 8);
      if (!octal.empty() && *end == '\0' && mask <= 0777) return static_cast<mode_t>(mask);
      break;
    }
  }
  return 022;
}

// A replaced file keeps its permissions; a new one gets what creat() would give.
mode_t mode_for(const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0666 & ~process_umask();
}

void sync_directory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // best effort: some file systems cannot sync a directory
  close(fd);
}

}  // namespace

ReadResult read_png(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return read_failure(std::strerror(errno));

  png_byte signature[8];
  size_t got = std::fread(signature, 1, sizeof signature, file.get());
  if (std::ferror(file.get())) return read_failure(std::strerror(errno));
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0)
    return read_failure("not a PNG file");

  ErrorSink sink;
  PngReadStruct reader(sink);
  if (!reader.ok()) return read_failure("out of memory");
  png_set_read_fn(reader.png(), file.get(), read_from_file);

  Layout layout;
  if (!read_header(reader.png(), reader.info(), layout)) return read_failure(describe_failure(sink));
  if (layout.width > kMaxPngSide || layout.height > kMaxPngSide ||
      uint64_t{layout.width} * layout.height > kMaxPngPixels)
    return read_failure("image too large (" + std::to_string(layout.width) + " x " +
                        std::to_string(layout.height) + " pixels)");
  auto format = format_of(layout.channels);
  if (!format || layout.row_bytes != size_t{layout.width} * layout.channels)
    return read_failure("unsupported PNG layout");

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

WriteResult write_png_atomically(const std::string& path, const std::vector<uint8_t>& rgba, int width,
                                 int height) {
  if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4)
    return {"the pixels do not make a " + std::to_string(width) + " x " + std::to_string(height) +
            " RGBA image"};

  const std::string target = resolve_target(path);
  const size_t slash = target.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return {"not a file name"};

  std::string error;
  auto temporary = TemporaryFile::create(directory, name, error);
  if (!temporary) return {error};

  ErrorSink sink;
  PngWriteStruct writer(sink);
  if (!writer.ok()) return {"out of memory"};
  png_set_write_fn(writer.png(), temporary->file(), write_to_file, flush_nothing);
  if (!encode_rgba(writer.png(), writer.info(), rgba.data(), static_cast<png_uint_32>(width),
                   static_cast<png_uint_32>(height)))
    return {sink.saved_errno ? std::strerror(sink.saved_errno) : std::string(sink.message)};

  if (auto failed = temporary->commit(target, mode_for(target)); !failed.empty()) return {failed};
  sync_directory(directory);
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
