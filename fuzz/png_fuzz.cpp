// nivrel-run's image reader against arbitrary files; what it reads must come
// back unchanged through the writer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/cli/output_file.h"
#include "host/cli/png_io.h"

namespace {

// A file in memory, reached by path as nivrel-run reaches its files.
struct MemoryFile {
  int fd = memfd_create("nivrel-fuzz", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile input, output;
  if (input.fd < 0 || output.fd < 0) std::abort();
  if (ftruncate(input.fd, 0) != 0 || pwrite(input.fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  cli::ReadResult read = cli::read_png(input.path);
  if (!read.image) return 0;
  const cli::DecodedPng& image = *read.image;
  const std::vector<uint8_t> rgba = cli::to_rgba(image.format, image.pixels);

  cli::OutputOpenResult opened = cli::OutputFile::open(output.path);
  if (!opened.file) std::abort();
  if (!cli::write_png(*opened.file, rgba, image.width, image.height).ok()) std::abort();
  cli::ReadResult back = cli::read_png(output.path);
  if (!back.image || back.image->width != image.width || back.image->height != image.height ||
      back.image->format != host::PixelFormat::Rgba || back.image->pixels != rgba)
    std::abort();
  return 0;
}
